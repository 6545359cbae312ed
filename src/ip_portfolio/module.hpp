// The portfolio tools as the application assembles them (module/module.hpp):
// health scores with their recorded history, playbooks, actions, peers and
// the executive report, over the table ip_metrics_history.
#pragma once

#include "module/module.hpp"

namespace quil::ip_portfolio {

module::Module descriptor();

}  // namespace quil::ip_portfolio
