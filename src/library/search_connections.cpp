#include "library/search_connections.hpp"

#include "search/search_filter.hpp"
#include "search/search_rank.hpp"

namespace quil::library {

std::expected<void, std::string> SearchConnections::take_over(db::Connection& built_on) {
  return run([&](db::Connection& own) {
    search::SegmentTextFilter::of(own).adopt(std::move(search::SegmentTextFilter::of(built_on)));
    (void)search::adopt_segment_lengths(own, built_on);
  });
}

}  // namespace quil::library
