// What happens when the application is asked to quit.
#include "app/run.hpp"

namespace quil::app {

void on_exit_requested(shell::App& app) {
  // The recording in progress is flushed to disk here (left "processing", so
  // the next start resumes its pipeline). Audio capture is not built yet, so
  // there is no recording to flush; its flush call goes in this place.
  (void)app;
}

}  // namespace quil::app
