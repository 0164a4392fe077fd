/*
 * Parses and writes JSON values and decodes objects into caller variables through ObjectReader.
 * Callers register one decoder per field name, and each decoder writes through a pointer captured
 * at registration. Read then walks the object's members, finds a field by exact name or else by
 * folded name, and runs its decoder. Decoders report a type mismatch with the private ErrWrongType
 * kind, and Read turns that into a message naming the JSON type, the record and the field.
 */
#include "base/json.h"

#include <fmt/core.h>

namespace kelbrin::json {
namespace {

// Folds a key for matching: ASCII letters to upper case, and the two
// non-ASCII letters that fold onto ASCII ones (long s, Kelvin sign).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  // Other bytes pass through unchanged, upper-case letters included, so "userName" and "USERNAME"
  // both fold to "USERNAME".
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F
      out += 'S';
      // Skips the remaining bytes of the sequence just matched.
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out += 'K';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Error typeError(const Value& v, std::string_view record, std::string_view key,
                std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {}.{} of type {}", v.type_name(), record, key,
                want);
}

}  // namespace

Result<Value> ParseFirst(std::string_view text) {
  Value result;
  nlohmann::detail::json_sax_dom_parser<Value> sax(result, false);
  // With strict false the parser stops after the first complete value instead of requiring the
  // input to end there.
  if (!Value::sax_parse(text.begin(), text.end(), &sax, Value::input_format_t::json,
                        /*strict=*/false)) {
    return Error::New("json: invalid JSON value");
  }
  return result;
}

Result<Value> ParseWhole(std::string_view text) {
  // With exceptions off, a failed parse yields a discarded value instead of throwing.
  Value result = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (result.is_discarded()) return Error::New("json: invalid JSON value");
  return result;
}

std::string Dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

ObjectReader& ObjectReader::Field(const char* key, FieldDecoder decode) {
  // Fields are kept in registration order, and the first matching field wins in each lookup pass.
  fields_.push_back({key, std::move(decode)});
  return *this;
}

namespace {

// A decoder's way of saying the JSON type does not fit; the message names
// the wanted type.
const ErrorKind ErrWrongType{"wrong type"};

Error wrongType(const char* want) { return Error(ErrWrongType, want); }

}  // namespace

ObjectReader& ObjectReader::String(const char* key, std::string* out) {
  return Field(key, [out](const Value& v) -> Result<void> {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return wrongType("string");
    *out = v.get<std::string>();
    return Ok();
  });
}

ObjectReader& ObjectReader::Int64(const char* key, int64_t* out) {
  return Field(key, [out](const Value& v) -> Result<void> {
    if (v.is_null()) return Ok();
    if (v.is_number_unsigned()) {
      // Unsigned values above INT64_MAX, such as 2^63, are refused rather than wrapped to a
      // negative number; fractional numbers fail the integer check below.
      if (v.get<uint64_t>() > uint64_t{INT64_MAX}) return wrongType("int64");
      *out = static_cast<int64_t>(v.get<uint64_t>());
      return Ok();
    }
    if (!v.is_number_integer()) return wrongType("int64");
    *out = v.get<int64_t>();
    return Ok();
  });
}

ObjectReader& ObjectReader::Bool(const char* key, bool* out) {
  return Field(key, [out](const Value& v) -> Result<void> {
    if (v.is_null()) return Ok();
    if (!v.is_boolean()) return wrongType("bool");
    *out = v.get<bool>();
    return Ok();
  });
}

ObjectReader& ObjectReader::Time(const char* key, kelbrin::Time* out) {
  return Field(key, [out](const Value& v) -> Result<void> {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return wrongType("time");
    ASSIGN_OR_RETURN(*out, ParseRFC3339(v.get_ref<const std::string&>()));
    return Ok();
  });
}

ObjectReader& ObjectReader::OptionalTime(const char* key, std::optional<kelbrin::Time>* out) {
  return Field(key, [out](const Value& v) -> Result<void> {
    if (v.is_null()) {
      // Unlike the other decoders, null here clears the field.
      out->reset();
      return Ok();
    }
    if (!v.is_string()) return wrongType("time");
    ASSIGN_OR_RETURN(*out, ParseRFC3339(v.get_ref<const std::string&>()));
    return Ok();
  });
}

Result<void> ObjectReader::Read(const Value& v, std::string_view record) const {
  if (v.is_null()) return Ok();
  if (!v.is_object()) {
    return Errorf("json: cannot unmarshal {} into {}", v.type_name(), record);
  }
  // ordered_json keeps document order, so members that match the same field are decoded in turn;
  // with the built-in decoders the last non-null one is kept.
  for (const auto& [key, value] : v.items()) {
    const Entry* match = nullptr;
    for (const auto& f : fields_) {
      if (key == f.key) {
        match = &f;
        break;
      }
    }
    // The exact pass covers all fields first, so a field named exactly like the key beats an
    // earlier field that only folds equal.
    if (match == nullptr) {
      const std::string folded = foldKey(key);
      for (const auto& f : fields_) {
        if (foldKey(f.key) == folded) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    auto decoded = match->decode(value);
    if (!decoded) {
      if (decoded.error().kind() == &ErrWrongType) {
        // A field "age" of record "user" given "x" yields "json: cannot unmarshal string into
        // user.age of type int64".
        return typeError(value, record, match->key, decoded.error().message());
      }
      // Other failures, such as a bad time text or a custom decoder's error, keep their identity
      // under a "json: record.key" prefix.
      return Wrapf(decoded.error(), "json: {}.{}", record, match->key);
    }
  }
  return Ok();
}

Result<void> ReadArrayElements(const Value& v,
                               const std::function<Result<void>(const Value&)>& each) {
  // ErrWrongType is used so that, inside a field decoder, Read reports this as a type error of
  // type "list".
  if (!v.is_array()) return wrongType("list");
  // Stops at the first element whose callback fails.
  for (const auto& element : v) RETURN_IF_ERROR(each(element));
  return Ok();
}

Result<Value> TimeValue(const kelbrin::Time& t) {
  ASSIGN_OR_RETURN(std::string text, FormatRFC3339Nano(t));
  return Value(std::move(text));
}

}  // namespace kelbrin::json
