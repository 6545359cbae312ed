// Every page command of the application in one table, assembled from the
// module list (docs/commands.md is that table, generated).
#pragma once

#include <vector>

namespace quil {
class CommandTable;
}
namespace quil::module {
struct Module;
}

namespace quil::app {

// Registers the commands of every module of the module list (app/modules.hpp;
// each descriptor's `commands`) into table, once, before the first page
// call. Throws std::logic_error when two modules claim the same name.
//
// The handlers find their managed state on the handle at call time; the
// start-up steps register it (a missing one answers the state error), among
// them:
//   db::DbState                 the shared connection from db::init_db
//   security::KeyManagerState   a KeyManager over the platform's secret store
//   security::EncryptionState   empty, or the field key when loaded
//                               (check_compliance_status reads "off" without it)
//   pal::Platform               the platform services: the secret store itself,
//                               the active window, the launcher, the dialogs
//   type_mode::FrontAppRecord   the application voice typing started in
//   hotkeys::Hotkeys            the hotkey slots, their back-ends and the Command hold
//   hotkeys::Paster             pasting and selection capture in other applications
// and, optionally, screen_recorder::VideoCloud (who deletes uploaded videos;
// without it nobody counts as signed in). App::paths().app_data must be set:
// the recordings folders and the monthly report's store live there.
void register_all_commands(CommandTable& table);
// The same over the given modules, in their order: a program assembled from
// a module list of its own (SetupOptions::modules).
void register_all_commands(CommandTable& table, const std::vector<module::Module>& modules);

}  // namespace quil::app
