#include "provider/config_yaml.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/quote.h"
#include "base/timefmt.h"

namespace lumect::provider {
namespace yaml {
namespace {

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

std::optional<base::Json> ResolveInt(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.starts_with("0x")) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.starts_with("0o")) {
    base = 8;
    body.remove_prefix(2);
  }
  if (!IsDigits(body, base)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;  // too big
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Json(static_cast<int64_t>(magnitude));
    }
    return base::Json(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    return std::nullopt;
  }
  return base::Json(static_cast<int64_t>(0 - magnitude));
}

std::optional<base::Json> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 3> kInf = {".inf", ".Inf", ".INF"};
  static constexpr std::array<std::string_view, 3> kNan = {".nan", ".NaN", ".NAN"};
  for (auto inf : kInf) {
    if (body == inf) {
      double v = std::numeric_limits<double>::infinity();
      return base::Json(negative ? -v : v);
    }
  }
  if (body.size() == s.size()) {
    for (auto nan : kNan) {
      if (body == nan) return base::Json(std::numeric_limits<double>::quiet_NaN());
    }
  }
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return base::Json(negative ? -v : v);
}

// The value a plain scalar stands for under the YAML 1.2 core schema.
base::Json ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (auto i = ResolveInt(s)) return *i;
  if (auto f = ResolveFloat(s)) return *f;
  return std::string(s);
}

bool NeedsQuotes(std::string_view s) {
  if (!ResolvePlain(s).is_string()) return true;
  // Older readers take these for booleans.
  static constexpr std::array<std::string_view, 6> kOldBools = {"y", "n", "yes", "no", "on", "off"};
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto b : kOldBools) {
    if (lower == b) return true;
  }
  return false;
}

}  // namespace

void EmitString(YAML::Emitter& out, std::string_view text) {
  if (NeedsQuotes(text)) out << YAML::DoubleQuoted;
  out << std::string(text);
}

void EmitJson(YAML::Emitter& out, const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::object: {
      base::Json sorted = base::SortKeys(value);
      out << YAML::BeginMap;
      for (const auto& [k, v] : sorted.items()) {
        out << YAML::Key;
        EmitString(out, k);
        out << YAML::Value;
        EmitJson(out, v);
      }
      out << YAML::EndMap;
      break;
    }
    case base::Json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& v : value) EmitJson(out, v);
      out << YAML::EndSeq;
      break;
    case base::Json::value_t::string:
      EmitString(out, value.get_ref<const std::string&>());
      break;
    case base::Json::value_t::boolean:
      out << (value.get<bool>() ? "true" : "false");
      break;
    case base::Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) {
        out << ".nan";
      } else if (std::isinf(d)) {
        out << (d > 0 ? ".inf" : "-.inf");
      } else {
        out << base::Marshal(value);
      }
      break;
    }
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
      out << base::Marshal(value);
      break;
    case base::Json::value_t::binary:  // raw JSON: its parsed value
      if (auto parsed = base::Parse(base::Marshal(value))) {
        EmitJson(out, *parsed);
      } else {
        out << "null";
      }
      break;
    default:
      out << "null";
      break;
  }
}

base::Json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      base::Json obj = base::Json::object();
      for (const auto& kv : node) obj[kv.first.Scalar()] = ToJson(kv.second);
      return obj;
    }
    case YAML::NodeType::Sequence: {
      base::Json arr = base::Json::array();
      for (const auto& v : node) arr.push_back(ToJson(v));
      return arr;
    }
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& s = node.Scalar();
      if (tag == "?") return ResolvePlain(s);
      if (tag == "tag:yaml.org,2002:null") return nullptr;
      if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" ||
          tag == "tag:yaml.org,2002:float") {
        base::Json v = ResolvePlain(s);
        if (!v.is_string()) return v;
      }
      return s;
    }
    default:
      return nullptr;
  }
}

}  // namespace yaml

namespace {

void EmitKey(YAML::Emitter& out, std::string_view key) {
  out << YAML::Key << std::string(key);
}

void EmitText(YAML::Emitter& out, std::string_view key, std::string_view value) {
  EmitKey(out, key);
  out << YAML::Value;
  yaml::EmitString(out, value);
}

void EmitList(YAML::Emitter& out, std::string_view key, const std::vector<std::string>& list) {
  EmitKey(out, key);
  out << YAML::Value << YAML::BeginSeq;
  for (const auto& s : list) yaml::EmitString(out, s);
  out << YAML::EndSeq;
}

template <typename T>
void EmitNumber(YAML::Emitter& out, std::string_view key, T value) {
  EmitKey(out, key);
  out << YAML::Value;
  yaml::EmitJson(out, base::Json(value));
}

void EmitBool(YAML::Emitter& out, std::string_view key, bool value) {
  EmitKey(out, key);
  out << YAML::Value << (value ? "true" : "false");
}

// Collects the first decoding error while the other keys are still read.
class FieldReader {
 public:
  explicit FieldReader(const YAML::Node& node) : node_(node) {}

  // The value under key, or an undefined node.
  YAML::Node Find(std::string_view key) const {
    if (!node_.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    for (const auto& kv : node_) {
      if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
    }
    return YAML::Node(YAML::NodeType::Undefined);
  }

  void Fail(const YAML::Node& v, std::string_view key, std::string_view want) {
    if (error_) return;
    std::string got = v.IsScalar() ? base::Quote(v.Scalar())
                      : v.IsMap()  ? std::string("a mapping")
                                   : std::string("a sequence");
    error_ = base::Error(
        fmt::format("line {}: {}: cannot read {} as {}", v.Mark().line + 1, key, got, want),
        base::ErrorKind::Invalid);
  }

  void Text(std::string_view key, std::string& field) {
    YAML::Node v = Find(key);
    if (!v.IsDefined() || v.IsNull()) return;
    if (!v.IsScalar()) return Fail(v, key, "a text");
    field = v.Scalar();
  }

  void List(std::string_view key, std::vector<std::string>& field) {
    YAML::Node v = Find(key);
    if (!v.IsDefined()) return;
    if (v.IsNull()) {
      field.clear();
      return;
    }
    if (!v.IsSequence()) return Fail(v, key, "a list");
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.IsScalar()) return Fail(e, key, "a text");
      out.push_back(e.Scalar());
    }
    field = std::move(out);
  }

  template <typename T>
  std::optional<T> Scalar(const YAML::Node& v, std::string_view key, std::string_view want) {
    if (!v.IsScalar()) {
      Fail(v, key, want);
      return std::nullopt;
    }
    T out{};
    if (!YAML::convert<T>::decode(v, out)) {
      Fail(v, key, want);
      return std::nullopt;
    }
    return out;
  }

  template <typename T>
  void Number(std::string_view key, T& field, std::string_view want) {
    YAML::Node v = Find(key);
    if (!v.IsDefined() || v.IsNull()) return;
    if (auto n = Scalar<T>(v, key, want)) field = *n;
  }

  template <typename T>
  void Optional(std::string_view key, std::optional<T>& field, std::string_view want) {
    YAML::Node v = Find(key);
    if (!v.IsDefined()) return;
    if (v.IsNull()) {
      field.reset();
      return;
    }
    if (auto n = Scalar<T>(v, key, want)) field = *n;
  }

  void Duration(std::string_view key, std::chrono::nanoseconds& field) {
    YAML::Node v = Find(key);
    if (!v.IsDefined() || v.IsNull()) return;
    if (!v.IsScalar()) return Fail(v, key, "a duration");
    auto d = base::ParseDuration(v.Scalar());
    if (!d) return Fail(v, key, "a duration");
    field = *d;
  }

  void Object(std::string_view key, std::map<std::string, base::Json>& field) {
    YAML::Node v = Find(key);
    if (!v.IsDefined()) return;
    if (v.IsNull()) {
      field.clear();
      return;
    }
    if (!v.IsMap()) return Fail(v, key, "a mapping");
    for (const auto& kv : v) field[kv.first.Scalar()] = yaml::ToJson(kv.second);
  }

  base::Status Finish() const {
    if (error_) return base::Fail(*error_);
    return base::Ok();
  }

 private:
  const YAML::Node& node_;
  std::optional<base::Error> error_;
};

}  // namespace

void EmitConfigFields(YAML::Emitter& out, const Config& cfg) {
  if (!cfg.ReasoningLevels.empty()) EmitList(out, "reasoning_levels", cfg.ReasoningLevels);
  if (cfg.ModelContextWindow != 0) EmitNumber(out, "model_context_window", cfg.ModelContextWindow);
  EmitText(out, "type", cfg.Type);
  EmitText(out, "display_name", cfg.DisplayName);
  EmitText(out, "base_url", cfg.BaseURL);
  EmitText(out, "api_key", cfg.APIKey);
  EmitText(out, "model_id", cfg.ModelID);
  EmitText(out, "region", cfg.Region);
  if (cfg.MaxTokens) EmitNumber(out, "max_tokens", *cfg.MaxTokens);
  if (cfg.Temperature) EmitNumber(out, "temperature", *cfg.Temperature);
  if (cfg.TopP) EmitNumber(out, "top_p", *cfg.TopP);
  if (cfg.TopK) EmitNumber(out, "top_k", *cfg.TopK);
  if (!cfg.Stop.empty()) EmitList(out, "stop", cfg.Stop);
  if (cfg.EnableThinking) EmitBool(out, "enable_thinking", *cfg.EnableThinking);
  if (cfg.EnableStreaming) EmitBool(out, "enable_streaming", *cfg.EnableStreaming);
  if (cfg.EnableMultiTools) EmitBool(out, "enable_multi_tools", true);
  if (cfg.MaxRetries != 0) EmitNumber(out, "max_retries", cfg.MaxRetries);
  if (cfg.MaxRetriesTransient != 0)
    EmitNumber(out, "max_retries_transient", cfg.MaxRetriesTransient);
  if (cfg.HTTPTimeout.count() != 0)
    EmitText(out, "http_timeout", base::FormatDuration(cfg.HTTPTimeout));
  if (cfg.GzipRequests) EmitBool(out, "gzip_requests", *cfg.GzipRequests);
  if (!cfg.ExtraBody.empty()) {
    EmitKey(out, "extra_body");
    out << YAML::Value << YAML::BeginMap;
    for (const auto& [k, v] : cfg.ExtraBody) {
      out << YAML::Key;
      yaml::EmitString(out, k);
      out << YAML::Value;
      yaml::EmitJson(out, v);
    }
    out << YAML::EndMap;
  }
}

std::string ConfigToYAML(const Config& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  EmitConfigFields(out, cfg);
  out << YAML::EndMap;
  std::string text = out.c_str();
  text += '\n';
  return text;
}

base::Status DecodeConfigYAML(const YAML::Node& node, Config& cfg) {
  if (!node.IsDefined() || node.IsNull()) return base::Ok();
  if (!node.IsMap()) {
    return base::Fail(base::Error(
        fmt::format("line {}: provider settings must be a mapping", node.Mark().line + 1),
        base::ErrorKind::Invalid));
  }
  FieldReader r(node);
  r.List("reasoning_levels", cfg.ReasoningLevels);
  r.Number("model_context_window", cfg.ModelContextWindow, "an integer");
  r.Text("type", cfg.Type);
  r.Text("display_name", cfg.DisplayName);
  r.Text("base_url", cfg.BaseURL);
  r.Text("api_key", cfg.APIKey);
  r.Text("model_id", cfg.ModelID);
  r.Text("region", cfg.Region);
  r.Optional("max_tokens", cfg.MaxTokens, "an integer");
  r.Optional("temperature", cfg.Temperature, "a number");
  r.Optional("top_p", cfg.TopP, "a number");
  r.Optional("top_k", cfg.TopK, "an integer");
  r.List("stop", cfg.Stop);
  r.Optional("enable_thinking", cfg.EnableThinking, "a boolean");
  r.Optional("enable_streaming", cfg.EnableStreaming, "a boolean");
  r.Number("enable_multi_tools", cfg.EnableMultiTools, "a boolean");
  r.Number("max_retries", cfg.MaxRetries, "an integer");
  r.Number("max_retries_transient", cfg.MaxRetriesTransient, "an integer");
  r.Duration("http_timeout", cfg.HTTPTimeout);
  r.Optional("gzip_requests", cfg.GzipRequests, "a boolean");
  r.Object("extra_body", cfg.ExtraBody);
  return r.Finish();
}

base::Status ConfigFromYAML(std::string_view text, Config& cfg) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Error(fmt::format("yaml: {}", e.what()), base::ErrorKind::Invalid));
  }
  return DecodeConfigYAML(node, cfg);
}

}  // namespace lumect::provider
