#include "packs/marketing/time_series_correlation.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "packs/marketing/figures.hpp"
#include "packs/marketing/frame.hpp"
#include "sentinel/signal_tallies.hpp"
#include "util/json_fields.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::packs::marketing {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Digits only, at least min and at most max of them.
std::optional<int64_t> tsc_digits(std::string_view text, size_t min, size_t max) {
  if (text.size() < min || text.size() > max) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "%Y-%m-%d": an optionally signed year, then month and day of one or two
// digits; nothing may follow. Years outside the calendar's range, and days
// whose Monday falls outside it, are refused.
std::optional<sys_days> tsc_parse_date(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const size_t first = rest.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = rest.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto year = tsc_digits(rest.substr(0, first), 1, 5);
  auto month = tsc_digits(rest.substr(first + 1, second - first - 1), 1, 2);
  auto day = tsc_digits(rest.substr(second + 1), 1, 2);
  if (!year || !month || !day) return std::nullopt;
  const int64_t y = negative ? -*year : *year;
  if (y <= static_cast<int>(std::chrono::year::min()) + 1 || y >= static_cast<int>(std::chrono::year::max())) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                        std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

// A decimal number as a whole field: optional sign, digits with an optional
// fraction, an optional exponent; inf, infinity and nan in any case too.
std::optional<double> tsc_parse_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

constexpr std::string_view kCorrelationSystemPrompt =
    "あなたは IP 海外マーケのデータアナリスト。\n"
    "売上時系列と MAL signals の相関データを読み、JSON 1 つだけで返す。\n"
    "\n"
    "スキーマ:\n"
    "{\n"
    "\"summary\": \"相関の解釈、200-400字\",\n"
    "\"recommended_actions\": [\"...\"] x 3-5,\n"
    "\"markdown\": \"# {ip} 時系列相関分析\\n\\n## サマリー...\"\n"
    "}\n"
    "\n"
    "ルール:\n"
    "- best_lag が strong (|r|>0.6) なら因果仮説を強く示唆\n"
    "- moderate (0.3-0.6) なら相関ありだが要追加検証\n"
    "- weak (<0.3) なら因果ない可能性、別シグナル探索を推奨\n"
    "- 統計的には相関≠因果、説明で必ず注記\n"
    "- markdown 600-900 字、エグゼ向け";

constexpr size_t kCorrelationMinSalesRows = 6;
constexpr size_t kCorrelationMinBuckets = 6;
// About twenty years of weeks: the buckets all go into one prompt.
constexpr size_t kCorrelationMaxBuckets = 1040;

constexpr std::array<FieldSpec, 2> kCorrelationParamFields = {{
    {"target_ip", FieldKind::Text},
    {"sales_csv", FieldKind::Text},
}};
constexpr RecordSchema kCorrelationParams{"struct Params", kCorrelationParamFields};

constexpr std::array<FieldSpec, 3> kCorrelationReplyFields = {{
    {"summary", FieldKind::Text},
    {"recommended_actions", FieldKind::TextList},
    {"markdown", FieldKind::Text},
}};
constexpr RecordSchema kCorrelationReply{"struct LlmOut", kCorrelationReplyFields};

// The parameters as read_params reads them, but the sales series may be
// far longer than other free text: years of daily rows never reach the
// model as such, only their weekly sums do.
std::expected<nlohmann::json, PackError> read_correlation_params(const nlohmann::json& params) {
  auto record = read_record_text(compact_json(params), kCorrelationParams);
  if (!record) {
    return std::unexpected(
        PackError::invalid_params(fmt::format("expected {{target_ip, sales_csv}}: {}", record.error().text)));
  }
  if (auto fits = check_param_length("target_ip", (*record)["target_ip"].get_ref<const std::string&>()); !fits) {
    return std::unexpected(fits.error());
  }
  if (util::utf8_length((*record)["sales_csv"].get_ref<const std::string&>()) > kMaxSalesCsvChars) {
    return std::unexpected(
        PackError::invalid_params(fmt::format("sales_csv is longer than {} characters", kMaxSalesCsvChars)));
  }
  return std::move(*record);
}

std::string tsc_best_lag_text(const std::optional<CorrelationResult>& best) {
  if (!best) return "None";
  return fmt::format("Some(CorrelationResult {{ lag_weeks: {}, correlation_coefficient: {}, interpretation: \"{}\" }})",
                     best->lag_weeks, double_text(best->correlation_coefficient), best->interpretation);
}

OrderedJson tsc_result_prompt(const CorrelationResult& c) {
  return QUIL_JSON_FIELDS(c, lag_weeks, correlation_coefficient, interpretation);
}

nlohmann::json tsc_result_data(const CorrelationResult& c) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, c, lag_weeks, correlation_coefficient, interpretation);
}

std::string tsc_date_text(sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::vector<SalesPoint> parse_sales_csv(std::string_view csv) {
  std::vector<SalesPoint> points;
  size_t start = 0;
  while (start < csv.size()) {
    size_t end = csv.find('\n', start);
    std::string_view line = csv.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? csv.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    const std::string_view date_field = util::trim_white_space(line.substr(0, comma));
    std::string_view value_field = line.substr(comma + 1);
    value_field = util::trim_white_space(value_field.substr(0, value_field.find(',')));
    auto day = tsc_parse_date(date_field);
    if (!day) continue;
    auto value = tsc_parse_number(value_field);
    if (!value) continue;
    points.push_back({*day, *value});
  }
  std::stable_sort(points.begin(), points.end(), [](const SalesPoint& a, const SalesPoint& b) { return a.day < b.day; });
  return points;
}

sys_days week_start_of(sys_days day) {
  const unsigned since_monday = std::chrono::weekday(day).iso_encoding() - 1;
  return day - days(since_monday);
}

std::vector<WeeklyBucket> build_weekly_buckets(std::span<const SalesPoint> sales,
                                               std::span<const std::string> signal_times) {
  std::map<sys_days, std::pair<double, uint32_t>> weeks;
  for (const SalesPoint& point : sales) weeks[week_start_of(point.day)].first += point.value;
  for (const std::string& stamp : signal_times) {
    auto when = util::parse_rfc3339(stamp);
    if (!when) continue;
    const auto day = std::chrono::floor<days>(*when);
    weeks[week_start_of(sys_days(day))].second += 1;
  }
  std::vector<WeeklyBucket> buckets;
  if (weeks.empty()) return buckets;
  // Every week between the first and the last is a bucket, so that a shift
  // of one bucket is a shift of one week.
  const sys_days last = weeks.rbegin()->first;
  for (sys_days week = weeks.begin()->first; week <= last; week += days(7)) {
    auto found = weeks.find(week);
    WeeklyBucket bucket{tsc_date_text(week), 0.0, 0};
    if (found != weeks.end()) {
      bucket.sales_value = found->second.first;
      bucket.signal_count = found->second.second;
    }
    buckets.push_back(std::move(bucket));
  }
  return buckets;
}

std::optional<double> pearson_correlation_lagged(std::span<const WeeklyBucket> buckets, uint32_t lag) {
  const size_t n = buckets.size();
  if (n <= static_cast<size_t>(lag) + 2) return std::nullopt;
  const size_t m = n - lag;
  double sum_x = 0;
  double sum_y = 0;
  for (size_t i = 0; i < m; ++i) {
    sum_x += static_cast<double>(buckets[i].signal_count);
    sum_y += buckets[i + lag].sales_value;
  }
  const double mean_x = sum_x / static_cast<double>(m);
  const double mean_y = sum_y / static_cast<double>(m);
  double sxy = 0;
  double sxx = 0;
  double syy = 0;
  for (size_t i = 0; i < m; ++i) {
    const double dx = static_cast<double>(buckets[i].signal_count) - mean_x;
    const double dy = buckets[i + lag].sales_value - mean_y;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const double d = std::sqrt(sxx * syy);
  if (d < 1e-10) return std::nullopt;
  return sxy / d;
}

std::string_view interpret(double r) {
  const double a = std::fabs(r);
  if (a >= 0.6) return "strong";
  if (a >= 0.3) return "moderate";
  return "weak";
}

std::vector<CorrelationResult> correlations_by_lag(std::span<const WeeklyBucket> buckets) {
  std::vector<CorrelationResult> out;
  const uint32_t largest = static_cast<uint32_t>(std::min<size_t>(buckets.size() / 2, 12));
  for (uint32_t lag = 0; lag <= largest; ++lag) {
    auto r = pearson_correlation_lagged(buckets, lag);
    if (r) out.push_back({static_cast<int32_t>(lag), *r, std::string(interpret(*r))});
  }
  return out;
}

std::optional<CorrelationResult> best_lag(std::span<const CorrelationResult> correlations) {
  const CorrelationResult* best = nullptr;
  for (const CorrelationResult& entry : correlations) {
    if (best != nullptr && std::fabs(best->correlation_coefficient) > std::fabs(entry.correlation_coefficient)) continue;
    best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

PackOutcome time_series_correlation(const PackContext& context, const nlohmann::json& params) {
  auto read = read_correlation_params(params);
  if (!read) return std::unexpected(read.error());
  const std::string target_ip = (*read)["target_ip"];
  const std::vector<SalesPoint> sales = parse_sales_csv((*read)["sales_csv"].get<std::string>());
  if (sales.size() < kCorrelationMinSalesRows) {
    return std::unexpected(PackError::invalid_params(
        fmt::format("売上データが {} 件未満。 統計分析には {} 件以上必要 (CSV format: 'YYYY-MM-DD,value')", sales.size(),
                    kCorrelationMinSalesRows)));
  }
  const std::string since = tsc_date_text(sales.front().day) + "T00:00:00+00:00";
  std::vector<std::string> times;
  {
    auto conn = open_tally_store(context);
    if (!conn) return std::unexpected(conn.error());
    auto read_times = sentinel::topic_capture_times(*conn, context.user_id, target_ip, since);
    if (!read_times) return std::unexpected(PackError::storage(read_times.error().text));
    times = std::move(*read_times);
  }  // the connection is closed before the model is asked
  const std::vector<WeeklyBucket> buckets = build_weekly_buckets(sales, times);
  if (buckets.size() < kCorrelationMinBuckets) {
    return std::unexpected(
        PackError::invalid_params(fmt::format("週次バケット {} 件、最低 {} 必要", buckets.size(), kCorrelationMinBuckets)));
  }
  if (buckets.size() > kCorrelationMaxBuckets) {
    return std::unexpected(
        PackError::invalid_params(fmt::format("週次バケット {} 件、最大 {} まで", buckets.size(), kCorrelationMaxBuckets)));
  }
  const std::vector<CorrelationResult> correlations = correlations_by_lag(buckets);
  const std::optional<CorrelationResult> best = best_lag(correlations);

  auto provider = choose_provider(context, Tier::Gold, WhenNoProvider::NoGoldTier);
  if (!provider) return std::unexpected(provider.error());
  OrderedJson bucket_prompt = OrderedJson::array();
  for (const WeeklyBucket& b : buckets) {
    bucket_prompt.push_back(
        OrderedJson{{"week_start", b.week_start}, {"sales_value", b.sales_value}, {"signal_count", b.signal_count}});
  }
  OrderedJson correlation_prompt = OrderedJson::array();
  for (const CorrelationResult& c : correlations) correlation_prompt.push_back(tsc_result_prompt(c));
  const std::string user = fmt::format("target_ip: {}\ndata_points: {}\nbuckets: {}\ncorrelations: {}\nbest_lag: {}",
                                       target_ip, buckets.size(), compact_json(bucket_prompt),
                                       compact_json(correlation_prompt), tsc_best_lag_text(best));
  auto reply = generate(*provider, kCorrelationSystemPrompt, user, 2500);
  if (!reply) return std::unexpected(reply.error());
  auto out = read_reply(*reply, kCorrelationReply, kLlmParse);
  if (!out) return std::unexpected(out.error());

  nlohmann::json bucket_data = nlohmann::json::array();
  for (const WeeklyBucket& b : buckets) {
    bucket_data.push_back({{"week_start", b.week_start}, {"sales_value", b.sales_value}, {"signal_count", b.signal_count}});
  }
  nlohmann::json correlation_data = nlohmann::json::array();
  for (const CorrelationResult& c : correlations) correlation_data.push_back(tsc_result_data(c));
  nlohmann::json data = {{"target_ip", target_ip},
                         {"data_points", static_cast<uint32_t>(buckets.size())},
                         {"buckets", std::move(bucket_data)},
                         {"correlations_by_lag", std::move(correlation_data)},
                         {"best_lag", best ? tsc_result_data(*best) : nlohmann::json(nullptr)},
                         {"summary", (*out)["summary"]},
                         {"recommended_actions", (*out)["recommended_actions"]},
                         {"markdown", (*out)["markdown"]}};
  return make_result(std::move(data), 30.0, Tier::Gold, provider->model);
}

}  // namespace quil::packs::marketing
