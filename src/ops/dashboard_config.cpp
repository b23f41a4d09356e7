#include "ops/dashboard_config.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "util/json_text.hpp"

namespace tc {

namespace json = boost::json;

std::string encodeDashboardFile(const DashboardConfig& config) {
  std::string out = "{\n  \"enabled\": ";
  out.append(config.Enabled ? "true" : "false");
  const auto member = [&out](std::string_view key, std::string_view value) {
    out.append(",\n  \"").append(key).append("\": ");
    appendJsonString(out, value);
  };
  member("api_url", config.APIUrl);
  member("api_key", config.APIKey);
  member("instance_id", config.InstanceID);
  out.append("\n}");
  return out;
}

namespace {

enum class Field { None, Enabled, APIUrl, APIKey, InstanceID };

// Upper-cases a key the way the decoder compares names without regard to case: ASCII letters,
// plus the two non-ASCII letters whose upper case is ASCII (U+017F long s, U+0131 dotless i).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out.push_back('S');
      ++i;
    } else if (key.compare(i, 2, "\xC4\xB1") == 0) {
      out.push_back('I');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Field fieldForKey(std::string_view key) {
  const std::string folded = foldKey(key);
  if (folded == "ENABLED") return Field::Enabled;
  if (folded == "API_URL") return Field::APIUrl;
  if (folded == "API_KEY") return Field::APIKey;
  if (folded == "INSTANCE_ID") return Field::InstanceID;
  return Field::None;
}

// Event handler that applies the top-level members to a DashboardConfig in document order, so a
// later member naming the same field wins, and ignores everything nested deeper.
class ConfigHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  explicit ConfigHandler(DashboardConfig& config) : config_(config) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) topIsObject_ = true;
    return enterContainer();
  }
  bool on_object_end(std::size_t, json::error_code&) { return leaveContainer(); }
  bool on_array_begin(json::error_code&) { return enterContainer(); }
  bool on_array_end(std::size_t, json::error_code&) { return leaveContainer(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (atTop()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (atTop()) {
      key_.append(s.data(), s.size());
      field_ = fieldForKey(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (atTop() && isText(field_)) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (atTop() && isText(field_)) {
      text_.append(s.data(), s.size());
      textField(field_) = toValidUtf8(text_);
      text_.clear();
    }
    return scalarDone();
  }

  bool on_bool(bool b, json::error_code&) {
    if (atTop() && field_ == Field::Enabled) config_.Enabled = b;
    return scalarDone();
  }
  // Numbers fit no field and null leaves a field as it is.
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalarDone(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalarDone(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalarDone(); }
  bool on_null(json::error_code&) { return scalarDone(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Members of the top-level object are seen at depth 1.
  bool atTop() const { return topIsObject_ && depth_ == 1; }
  static bool isText(Field f) { return f != Field::None && f != Field::Enabled; }
  std::string& textField(Field f) {
    return f == Field::APIUrl   ? config_.APIUrl
           : f == Field::APIKey ? config_.APIKey
                                : config_.InstanceID;
  }
  bool enterContainer() {
    if (atTop()) field_ = Field::None;  // a container fits no field
    ++depth_;
    return true;
  }
  bool leaveContainer() {
    --depth_;
    return true;
  }
  bool scalarDone() {
    if (atTop()) field_ = Field::None;
    return true;
  }

  DashboardConfig& config_;
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  Field field_ = Field::None;
  std::string key_;
  std::string text_;
};

}  // namespace

DashboardConfig loadDashboardConfig(const std::string& path) {
  const FileText file = readWholeFile(path);
  if (!file.error.empty()) return {};

  DashboardConfig decoded;
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // such bytes become U+FFFD in the decoded text
  options.max_depth = 10000;          // as deep as common JSON decoders go
  json::basic_parser<ConfigHandler> parser(options, decoded);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, file.data.data(), file.data.size(), ec);
  // Only a whole, well-formed document counts; anything else leaves the settings disabled.
  if (ec || !parser.done() || used != file.data.size()) return {};
  return decoded;
}

OsError saveDashboardConfig(const std::string& path, const DashboardConfig& config) {
  return writeWholeFile(path, encodeDashboardFile(config), 0600, /*enforceMode=*/true);
}

}  // namespace tc
