// The IP benchmark as the application assembles it (module/module.hpp):
// the timeline of benchmark events (tables benchmark_timeline_events,
// benchmark_analysis_cache and benchmark_pending_imports, made by their
// first use), its CSV import with the start-up import, review and clean-up,
// and saving exports to the Downloads folder.
#pragma once

#include "module/module.hpp"

namespace quil::benchmark {

module::Module descriptor();

}  // namespace quil::benchmark
