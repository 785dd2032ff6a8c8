#include "update/manifest.hpp"

#include <nlohmann/json.hpp>

namespace duskmire::update {

namespace {

using Document = nlohmann::ordered_json;

// Whether a member name selects `field` (lower case ASCII). Letter case is ignored the way
// Unicode simple case folding does it; of the letters in "url" and "files" only "s" has a fold
// partner outside ASCII, the long s U+017F.
bool names_field(std::string_view name, std::string_view field) {
  std::size_t at = 0;
  for (const char wanted : field) {
    if (at < name.size() && (name[at] == wanted || name[at] == wanted - 'a' + 'A')) {
      ++at;
    } else if (wanted == 's' && name.substr(at, 2) == "\xC5\xBF") {
      at += 2;
    } else {
      return false;
    }
  }
  return at == name.size();
}

// nlohmann's public parse insists that nothing but blanks follow the value; its SAX entry point
// in non-strict mode stops after the first value, which is what the portal's replies rely on.
bool parse_first_value(std::string_view body, Document& document) {
  nlohmann::detail::json_sax_dom_parser<Document> builder(document, /*allow_exceptions_=*/false);
  return Document::sax_parse(body.begin(), body.end(), &builder, Document::input_format_t::json,
                             /*strict=*/false) &&
         !document.is_discarded();
}

}  // namespace

ManifestReading read_manifest(std::string_view body) {
  ManifestReading reading;
  Document document;
  if (!parse_first_value(body, document)) return reading;
  if (document.is_null()) {
    reading.readable = true;
    return reading;
  }
  if (!document.is_object()) return reading;

  // Members are applied in document order, so of two spellings of a field the later one counts;
  // a field of the wrong type spoils the reading but not the other fields.
  bool readable = true;
  ManifestResponse& manifest = reading.manifest;
  for (const auto& [name, value] : document.items()) {
    if (names_field(name, "url")) {
      if (value.is_string()) {
        manifest.URL = value.get<std::string>();
      } else if (!value.is_null()) {
        readable = false;
      }
    } else if (names_field(name, "files")) {
      if (value.is_null()) {
        manifest.Files.clear();
      } else if (!value.is_object()) {
        readable = false;
      } else {
        for (const auto& [key, crc] : value.items()) {
          if (crc.is_string()) {
            manifest.Files[key] = crc.get<std::string>();
          } else {
            readable = false;
          }
        }
      }
    }
  }
  reading.readable = readable;
  return reading;
}

}  // namespace duskmire::update
