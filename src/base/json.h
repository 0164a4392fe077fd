// JSON decoding and encoding helpers in the wire format's manner. Include
// only from .cc files: it brings in the JSON library.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace kelbrin::json {

using Value = nlohmann::ordered_json;

// Parses the first JSON value of text; what follows it is ignored.
Result<Value> ParseFirst(std::string_view text);
// Parses text as exactly one JSON value (white space around it allowed).
Result<Value> ParseWhole(std::string_view text);

// Serialises without white space; invalid UTF-8 becomes U+FFFD.
std::string Dump(const Value& v);

// Decodes the members of a JSON object into fields by name, matching names
// without regard to case the way the wire format allows. Members with no
// field are skipped; null leaves a field alone.
class ObjectReader {
 public:
  using FieldDecoder = std::function<Result<void>(const Value&)>;
  ObjectReader& Field(const char* key, FieldDecoder decode);
  ObjectReader& String(const char* key, std::string* out);
  ObjectReader& Int64(const char* key, int64_t* out);
  ObjectReader& Bool(const char* key, bool* out);
  ObjectReader& Time(const char* key, kelbrin::Time* out);
  ObjectReader& OptionalTime(const char* key, std::optional<kelbrin::Time>* out);
  // "record" names the record in error texts.
  Result<void> Read(const Value& v, std::string_view record) const;

 private:
  struct Entry {
    const char* key;
    FieldDecoder decode;
  };
  std::vector<Entry> fields_;
};

// Calls each for every element of a JSON array; a type error otherwise
// (report it through ObjectReader, which names the field).
Result<void> ReadArrayElements(const Value& v,
                               const std::function<Result<void>(const Value&)>& each);

Result<Value> TimeValue(const kelbrin::Time& t);

}  // namespace kelbrin::json
