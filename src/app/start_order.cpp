#include "app/start_order.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

namespace quil::app {

namespace {

using module::Phase;

std::string quoted(std::string_view name) { return fmt::format("\"{}\"", name); }

// The loop among the steps of phase left unplaced (each still waits on
// another of them), from one of them to itself: "a" after "b" after ...
// after "a".
std::string loop_among(const std::vector<PlacedStep>& steps, const std::vector<std::set<size_t>>& waits_on,
                       const std::vector<bool>& placed, Phase phase) {
  size_t at = 0;
  while (placed[at] || steps[at].step->phase != phase) ++at;
  std::vector<size_t> path;
  std::vector<size_t> seen_at(steps.size(), steps.size());
  while (seen_at[at] == steps.size()) {
    seen_at[at] = path.size();
    path.push_back(at);
    for (size_t before : waits_on[at]) {
      if (!placed[before]) {
        at = before;
        break;
      }
    }
  }
  std::string text;
  for (size_t i = seen_at[at]; i < path.size(); ++i) text += quoted(steps[path[i]].step->name) + " after ";
  return text + quoted(steps[at].step->name);
}

// Every module's steps in the listed order, and the names of steps and
// modules, each met once.
struct ListedSteps {
  std::vector<PlacedStep> steps;
  std::map<std::string_view, size_t> by_name;
  std::map<std::string_view, const module::Module*> module_named;
};

std::expected<ListedSteps, std::string> list_steps(const std::vector<const module::Module*>& modules) {
  ListedSteps listed;
  for (const module::Module* feature : modules) {
    if (!listed.module_named.emplace(feature->name, feature).second) {
      return std::unexpected(fmt::format("two modules are named {}", quoted(feature->name)));
    }
    for (const module::Step& step : feature->steps) {
      auto [at, fresh] = listed.by_name.emplace(step.name, listed.steps.size());
      if (!fresh) {
        return std::unexpected(fmt::format("two start-up steps are named {} (modules {} and {})", quoted(step.name),
                                           quoted(listed.steps[at->second].module->name), quoted(feature->name)));
      }
      listed.steps.push_back({feature, &step});
    }
  }
  return listed;
}

// What each step waits on, by its index in the listed order: the steps it
// names, and every step of a module its own module needs that runs in the
// same phase or before.
std::expected<std::vector<std::set<size_t>>, std::string> step_waits(const ListedSteps& listed,
                                                                     const std::vector<const module::Module*>& modules) {
  const std::vector<PlacedStep>& steps = listed.steps;
  std::vector<std::set<size_t>> waits_on(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const PlacedStep& placed = steps[i];
    for (std::string_view name : placed.step->after) {
      auto found = listed.by_name.find(name);
      if (found == listed.by_name.end()) {
        return std::unexpected(fmt::format("start-up step {} of module {} runs after {}, which no module declares",
                                           quoted(placed.step->name), quoted(placed.module->name), quoted(name)));
      }
      const module::Step& before = *steps[found->second].step;
      if (placed.step->phase == Phase::First && before.phase == Phase::Last) {
        return std::unexpected(fmt::format("start-up step {} runs in the first phase, after {}, which runs in the last",
                                           quoted(placed.step->name), quoted(name)));
      }
      waits_on[i].insert(found->second);
    }
  }
  for (const module::Module* feature : modules) {
    for (std::string_view needed : feature->needs) {
      auto found = listed.module_named.find(needed);
      if (found == listed.module_named.end()) {
        return std::unexpected(fmt::format("module {} needs {}, which is not in the module list", quoted(feature->name),
                                           quoted(needed)));
      }
      for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].module != feature) continue;
        for (size_t j = 0; j < steps.size(); ++j) {
          if (steps[j].module == found->second && steps[j].step->phase <= steps[i].step->phase) waits_on[i].insert(j);
        }
      }
    }
  }
  return waits_on;
}

// Phase by phase, the first listed of the steps whose waits are over runs
// next; steps left waiting on each other are a loop.
std::expected<std::vector<PlacedStep>, std::string> place_in_phases(const std::vector<PlacedStep>& steps,
                                                                    const std::vector<std::set<size_t>>& waits_on) {
  std::vector<PlacedStep> order;
  std::vector<bool> placed(steps.size(), false);
  for (const Phase phase : {Phase::First, Phase::Last}) {
    for (bool progressed = true; progressed;) {
      progressed = false;
      for (size_t i = 0; i < steps.size(); ++i) {
        if (placed[i] || steps[i].step->phase != phase) continue;
        if (!std::ranges::all_of(waits_on[i], [&](size_t before) { return placed[before]; })) continue;
        placed[i] = true;
        order.push_back(steps[i]);
        progressed = true;
        break;
      }
    }
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!placed[i] && steps[i].step->phase == phase) {
        return std::unexpected("start-up steps wait on each other: " + loop_among(steps, waits_on, placed, phase));
      }
    }
  }
  return order;
}

}  // namespace

std::expected<std::vector<PlacedStep>, std::string> order_steps(const std::vector<const module::Module*>& modules) {
  auto listed = list_steps(modules);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto waits_on = step_waits(*listed, modules);
  if (!waits_on) return std::unexpected(std::move(waits_on.error()));
  return place_in_phases(listed->steps, *waits_on);
}

std::string start_order_reference(const std::vector<PlacedStep>& order, std::string_view regenerate) {
  std::string page = fmt::format(
      "# Start order\n\n"
      "Generated from the assembled modules (the app's own steps, then app/modules.cpp and each module's\n"
      "descriptor); do not edit it by hand. After changing a step, its needs or the module list, write it again:\n\n"
      "    {}\n\n"
      "Start-up runs these steps one after another on the main thread, in this order. A step runs after the\n"
      "steps it names and after every step of the modules its module needs; the last phase runs once every\n"
      "step of the first has run. Steps no need orders keep the order of the module list.\n\n"
      "| # | step | module | runs after | phase |\n"
      "|---|------|--------|------------|-------|\n",
      regenerate);
  size_t place = 0;
  for (const PlacedStep& placed : order) {
    std::vector<std::string> after;
    for (std::string_view name : placed.step->after) after.push_back(std::string(name));
    for (std::string_view needed : placed.module->needs) after.push_back(fmt::format("every step of {}", needed));
    page += fmt::format("| {} | {} | {} | {} | {} |\n", ++place, placed.step->name, placed.module->name,
                        fmt::join(after, ", "), placed.step->phase == Phase::First ? "first" : "last");
  }
  return page;
}

}  // namespace quil::app
