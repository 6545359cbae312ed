#include "support/embedding_models.hpp"

#include <sys/wait.h>

#include <cstdlib>

#include "pal/onnx_runtime.hpp"
#include "support/child_process.hpp"
#include "support/source_tree.hpp"

namespace quil::testing {

std::expected<std::filesystem::path, std::string> make_embedding_model(const std::string& kind,
                                                                       const std::filesystem::path& dir) {
  const std::filesystem::path script = source_tree() / "tests/support/embedding_models.py";
  const std::filesystem::path model = dir / (kind + ".onnx");
  auto pid = spawn_program("/usr/bin/python3", {script.string(), kind, model.string()}, {}, {});
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  if (::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("embedding_models.py " + kind + " failed (is python3-onnx installed?)");
  }
  return model;
}

bool have_onnx_runtime() { return pal::OnnxRuntime::get().has_value(); }

}  // namespace quil::testing
