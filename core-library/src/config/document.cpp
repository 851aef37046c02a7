// The forgiving JSON reader, on RapidJSON's SAX reader. Numbers are taken as
// raw text and classified by core::json so that both readers agree on which
// literal is an integer and which a float.
#include "config/document.h"
#include "core/utf8.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velquorin::config::document {

namespace {

using core::json::Json;

using core::json::kDepthBudget;

// GCC 12 takes the moves of Json values between the builder's frames for
// reads of an unset variant payload.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
class Builder {
 public:
  // `text` is the text being read; the reader reads `stream`, over it or
  // over a copy in which number literals were tamed.
  Builder(std::string_view text, const rapidjson::MemoryStream& stream)
      : text_(text), stream_(stream) {}

  bool Null() { return add(Json()); }
  bool Bool(bool b) { return add(Json(b)); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  // The stream stands just past the literal.
  bool RawNumber(const char*, rapidjson::SizeType len, bool) {
    const auto n = core::json::Number::of_literal(text_.substr(stream_.Tell() - len, len));
    if (!n) return false;
    return add(Json(*n));
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (core::json::holds_surrogate(std::string_view(s, len))) return false;
    return add(Json(std::string(s, len)));
  }
  bool StartObject() { return open(true); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (core::json::holds_surrogate(std::string_view(s, len))) return false;
    Frame& f = stack_.back();
    std::string name(s, len);
    const auto [at, fresh] = f.index.try_emplace(name, f.object.size());
    if (fresh) {
      f.object.emplace_back(std::move(name), Json());
    } else if (stack_.size() == 1) {
      repeated_top_level_ = true;
    }
    f.slot = at->second;
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool repeated_top_level() const noexcept { return repeated_top_level_; }
  Json take() { return std::move(root_); }

 private:
  struct Frame {
    bool is_object;
    core::json::Array array;
    core::json::Object object;
    std::unordered_map<std::string, std::size_t> index;
    std::size_t slot = 0;
  };

  bool open(bool is_object) {
    if (stack_.size() + 1 >= kDepthBudget) return false;
    stack_.push_back(Frame{is_object, {}, {}, {}, 0});
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return add(f.is_object ? Json(std::move(f.object)) : Json(std::move(f.array)));
  }

  bool add(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.is_object) {
      f.object[f.slot].second = std::move(v);
    } else {
      f.array.push_back(std::move(v));
    }
    return true;
  }

  std::string_view text_;
  const rapidjson::MemoryStream& stream_;
  std::vector<Frame> stack_;
  Json root_;
  bool repeated_top_level_ = false;
};
#pragma GCC diagnostic pop

}  // namespace

std::optional<Document> read(std::string_view bytes) {
  if (!core::utf8::is_valid(bytes)) return std::nullopt;
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
  // A finite literal that the reader refuses by its spelling sends the text
  // through once more with its literals tamed.
  std::string tamed;
  std::string_view source = bytes;
  for (;;) {
    rapidjson::MemoryStream stream(source.data(), source.size());
    rapidjson::Reader reader;
    Builder builder(bytes, stream);
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
    if (result.Code() == rapidjson::kParseErrorNumberTooBig && tamed.empty() &&
        core::json::too_big_at(bytes, result.Offset()).kind == core::json::TooBig::Kind::Finite) {
      tamed = core::json::with_numbers_tamed(bytes);
      source = tamed;
      continue;
    }
    if (result.IsError()) return std::nullopt;
    std::size_t i = stream.Tell();
    while (i < bytes.size() && core::json::is_space(bytes[i])) ++i;
    return Document{builder.take(), builder.repeated_top_level(), i != bytes.size()};
  }
}

}  // namespace velquorin::config::document
