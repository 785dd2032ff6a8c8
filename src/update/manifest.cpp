#include "update/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace duskmire::update {

namespace {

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

// Reads the body's events straight into the manifest. A document tree is never built: an
// insertion-ordered tree looks up every member name among all those before it, which made a
// manifest of 100 000 files take minutes, and the fields need nothing from a tree anyway.
//
// With `extra` it also gathers what only a signed manifest holds (its "sha256" and "signature"
// members, the member names as written, repeated keys); those members never change the plain
// reading, where they are members like any other that the manifest ignores.
class ManifestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ManifestReader(ManifestResponse& manifest, SignedManifestMembers* extra = nullptr)
      : manifest_(manifest), extra_(extra) {}

  // Whether what only a signed manifest holds had its types, no key came twice in "files" or
  // "sha256", and the document was an object.
  [[nodiscard]] bool signed_fields_fit() const { return signed_fits_ && document_was_object_; }

  // Whether every field had a type it may have, and the document was an object or null.
  [[nodiscard]] bool fields_fit() const { return fits_; }

  bool null() override { return scalar(Kind::null); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t) override { return scalar(Kind::other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  bool binary(binary_t&) override { return scalar(Kind::other); }
  bool string(string_t& text) override { return scalar(Kind::string, &text); }

  bool start_object(std::size_t) override { return open(/*object=*/true); }
  bool start_array(std::size_t) override { return open(/*object=*/false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    switch (containers_.back()) {
      case Container::manifest:
        next_ = names_field(name, "url") ? Slot::url : names_field(name, "files") ? Slot::files : Slot::ignored;
        if (extra_ != nullptr) {
          // Only the exact spellings: a signed manifest admits no second spelling of a member.
          if (name == "sha256") next_ = Slot::sha256;
          if (name == "signature") next_ = Slot::signature;
          extra_->member_names.push_back(name);
        }
        break;
      case Container::files:
        entry_ = std::move(name);
        next_ = Slot::file_entry;
        if (extra_ != nullptr && !file_keys_.insert(entry_).second) signed_fits_ = false;
        break;
      case Container::sha256:
        entry_ = std::move(name);
        next_ = Slot::sha256_entry;
        if (extra_->sha256.contains(entry_)) signed_fits_ = false;
        break;
      case Container::ignored:
        next_ = Slot::ignored;
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    number_overflow_ = error.id == kNumberOverflow;
    return false;
  }

  // Whether reading stopped at a number too large for a double, which the parser cannot pass over.
  [[nodiscard]] bool stopped_at_number_overflow() const { return number_overflow_; }

 private:
  enum class Kind { null, string, other };
  // What the next value is read into.
  enum class Slot { document, url, files, file_entry, sha256, sha256_entry, signature, ignored };
  enum class Container { manifest, files, sha256, ignored };

  bool scalar(Kind kind, string_t* text = nullptr) {
    switch (next_) {
      case Slot::document:
        fits_ &= kind == Kind::null;
        break;
      case Slot::url:
        if (kind == Kind::string) manifest_.URL = std::move(*text);
        fits_ &= kind != Kind::other;
        signed_fits_ &= kind == Kind::string;  // a signed manifest writes every member out
        break;
      case Slot::files:
        // Of two spellings the later counts, so a later null clears what an earlier one gave.
        if (kind == Kind::null) manifest_.Files.clear();
        fits_ &= kind == Kind::null;
        signed_fits_ = false;
        break;
      case Slot::file_entry:
        if (kind == Kind::string) manifest_.Files.insert_or_assign(entry_, std::move(*text));
        fits_ &= kind == Kind::string;
        break;
      case Slot::sha256:
        signed_fits_ = false;  // only an object will do
        break;
      case Slot::sha256_entry:
        if (kind == Kind::string) extra_->sha256.insert_or_assign(entry_, std::move(*text));
        signed_fits_ &= kind == Kind::string;
        break;
      case Slot::signature:
        if (kind == Kind::string) extra_->signature = std::move(*text);
        signed_fits_ &= kind == Kind::string;
        break;
      case Slot::ignored:
        break;
    }
    return true;
  }

  bool open(bool object) {
    Container container = Container::ignored;
    if (next_ == Slot::document && object) {
      container = Container::manifest;
      document_was_object_ = true;
    } else if (next_ == Slot::files && object) {
      container = Container::files;
    } else if (next_ == Slot::sha256 && object) {
      container = Container::sha256;
    } else if (next_ == Slot::sha256 || next_ == Slot::sha256_entry || next_ == Slot::signature) {
      signed_fits_ = false;
    } else if (next_ != Slot::ignored) {
      fits_ = false;  // a container where only a text or null may stand; its content is passed over
    }
    containers_.push_back(container);
    next_ = Slot::ignored;  // an object's key names the slot of each value; an array's are all passed over
    return true;
  }

  bool close() {
    containers_.pop_back();
    next_ = Slot::ignored;
    return true;
  }

  // nlohmann's out_of_range error for a number whose value does not fit a double.
  static constexpr int kNumberOverflow = 406;

  ManifestResponse& manifest_;
  SignedManifestMembers* extra_;
  std::set<std::string> file_keys_;  // only with extra_: to tell a key that comes twice
  bool signed_fits_ = true;
  bool document_was_object_ = false;
  std::vector<Container> containers_;
  Slot next_ = Slot::document;
  std::string entry_;
  bool fits_ = true;
  bool number_overflow_ = false;
};

// The length of the JSON number at the start of `text`, or 0 when none stands there.
std::size_t json_number_length(std::string_view text) {
  const auto digits_from = [&](std::size_t at) {
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at;
  };
  std::size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else {
    const std::size_t end = digits_from(at);
    if (end == at) return 0;
    at = end;
  }
  if (at < text.size() && text[at] == '.') {
    const std::size_t end = digits_from(at + 1);
    if (end == at + 1) return 0;
    at = end;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    std::size_t sign = at + 1;
    if (sign < text.size() && (text[sign] == '+' || text[sign] == '-')) ++sign;
    const std::size_t end = digits_from(sign);
    if (end == sign) return 0;
    at = end;
  }
  return at;
}

// The body with every number out of a double's range written as 0, padded with blanks to the
// same length. Where such a number stands decides nothing else: in a member the manifest ignores
// any number will do, and where a text belongs any number spoils the reading alike.
std::string with_overflowing_numbers_as_zero(std::string_view body) {
  std::string out(body);
  std::size_t at = 0;
  while (at < out.size()) {
    const char c = out[at];
    if (c == '"') {  // past the string, whose content may look like anything
      for (++at; at < out.size() && out[at] != '"'; ++at) {
        if (out[at] == '\\') ++at;
      }
      ++at;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t length = json_number_length(std::string_view(out).substr(at));
      if (length == 0) return out;  // a syntax error, which the reading reports by itself
      double value = 0;
      // Unlike strtod, from_chars reads the same in every locale.
      if (std::from_chars(out.data() + at, out.data() + at + length, value).ec == std::errc::result_out_of_range) {
        out[at] = '0';
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + 1),
                  out.begin() + static_cast<std::ptrdiff_t>(at + length), ' ');
      }
      at += length;
    } else {
      ++at;
    }
  }
  return out;
}

bool read_into(ManifestResponse& manifest, std::string_view body, bool& fits, bool& number_overflow,
               SignedManifestMembers* extra = nullptr) {
  ManifestReader reader(manifest, extra);
  // In non-strict mode the parser stops after the first value, which is what the portal's replies
  // rely on; the public parse insists that nothing but blanks follow it.
  const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                                nlohmann::json::input_format_t::json, /*strict=*/false);
  fits = reader.fields_fit();
  number_overflow = reader.stopped_at_number_overflow();
  if (extra != nullptr) extra->strict = reader.signed_fields_fit();
  return parsed;
}

ManifestReading read_manifest(std::string_view body, SignedManifestMembers* extra) {
  ManifestReading reading;
  ManifestResponse manifest;
  bool fits = false;
  bool number_overflow = false;
  bool parsed = read_into(manifest, body, fits, number_overflow, extra);
  if (!parsed && number_overflow) {
    // The parser gives up on a number such as 1e400 wherever it stands, also in a member that the
    // manifest ignores; read once more with such numbers made harmless.
    manifest = {};
    if (extra != nullptr) *extra = {};
    parsed = read_into(manifest, with_overflowing_numbers_as_zero(body), fits, number_overflow, extra);
  }
  if (!parsed) {  // a syntax error: nothing of the body is taken
    if (extra != nullptr) *extra = {};
    return reading;
  }
  // Members apply in document order, so of two spellings of a field the later one counts; a field
  // of the wrong type spoils the reading but not the other fields.
  reading.manifest = std::move(manifest);
  reading.readable = fits;
  return reading;
}

}  // namespace

ManifestReading read_manifest(std::string_view body) { return read_manifest(body, nullptr); }

SignedManifestMembers read_signed_manifest_members(std::string_view body) {
  SignedManifestMembers members;
  ManifestReading reading = read_manifest(body, &members);
  members.reading = std::move(reading);
  return members;
}

}  // namespace duskmire::update
