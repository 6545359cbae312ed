// The cloud workspaces of the market signals: shared watch lists, their
// members and invitations, the cloud crawler's trigger, and the pull of
// centrally crawled signals into a local cache that works offline.
#pragma once

#include "module/module.hpp"

namespace quil::sentinel_cloud {

module::Module descriptor();

}  // namespace quil::sentinel_cloud
