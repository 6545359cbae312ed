// The start-up order assembled from the modules: every step of the given
// modules, sorted by what each runs after (module/module.hpp Step), and the
// readable reference written from it (docs/start-order.md).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "module/module.hpp"

namespace quil::app {

// One step of the start order and the module that declares it; both point
// into the modules the order was made from.
struct PlacedStep {
  const module::Module* module = nullptr;
  const module::Step* step = nullptr;
};

// The steps of modules in the order start-up runs them: the first phase,
// then the last; within a phase each step after the steps it names and
// after the steps of the modules its module needs, and otherwise in the
// order of modules and of each module's steps (of the ready steps, the one
// listed first runs first). The error names the fault: a step or a module
// no module declares, a name given twice, a first-phase step after a
// last-phase one, or the steps that wait on each other. Pure.
std::expected<std::vector<PlacedStep>, std::string> order_steps(const std::vector<const module::Module*>& modules);

// The order as a Markdown page: a header saying how it is made and the
// command that makes it again (regenerate), then one table row per step
// (its place, name, module, what it runs after, phase).
std::string start_order_reference(const std::vector<PlacedStep>& order, std::string_view regenerate);

}  // namespace quil::app
