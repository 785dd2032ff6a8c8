#include "update/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/address.hpp"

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

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the body's events straight into the manifest. A document tree is never built: an
// insertion-ordered tree looks up every member name among all those before it, which made a
// manifest of 100 000 files take minutes, and the fields need nothing from a tree anyway. What it
// keeps grows with what the body holds, never with how deeply it nests: past
// kManifestNestingLimit levels the reading stops.
//
// With `extra` it also gathers what only a signed manifest holds (its "sha256", "size",
// "release" and "signature" members, the member names as written, repeated keys); those members
// never change the plain reading, where they are members like any other that the manifest ignores.
class ManifestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ManifestReader(ManifestResponse& manifest, SignedManifestMembers* extra = nullptr)
      : manifest_(manifest), extra_(extra) {}

  // Whether what only a signed manifest holds had its types, no key came twice in "files",
  // "sha256", "size" or "delta", and the document was an object.
  [[nodiscard]] bool signed_fields_fit() const { return signed_fits_ && delta_problem_.empty() && document_was_object_; }

  // Whether every field had a type it may have, and the document was an object or null.
  [[nodiscard]] bool fields_fit() const { return fits_; }

  // Why "delta" is not of the documented form, as far as its own shape tells; empty when it is.
  [[nodiscard]] const std::string& delta_problem() const { return delta_problem_; }

  bool null() override { return scalar(Kind::null); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t) override { return scalar(Kind::other); }
  bool number_unsigned(number_unsigned_t value) override {
    number_ = value;
    return scalar(Kind::whole_number);
  }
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
        // Only the exact spelling: "delta" is not a member of the plain form, whose names match
        // without regard to case, and a signed manifest admits no second spelling of a member.
        if (name == "delta") next_ = Slot::delta;
        if (extra_ != nullptr) {
          if (name == "sha256") next_ = Slot::sha256;
          if (name == "size") next_ = Slot::size;
          if (name == "release") next_ = Slot::release;
          if (name == "signature") next_ = Slot::signature;
          extra_->member_names.push_back(name);
        }
        break;
      case Container::files:
        entry_ = std::move(name);
        next_ = Slot::file_entry;
        // A key that comes again. (A second spelling of "files" sets its keys again too, and a
        // signed manifest refuses that by its member names anyway.)
        if (extra_ != nullptr && manifest_.Files.contains(entry_)) signed_fits_ = false;
        break;
      case Container::sha256:
        entry_ = std::move(name);
        next_ = Slot::sha256_entry;
        if (extra_->sha256.contains(entry_)) signed_fits_ = false;
        break;
      case Container::size:
        entry_ = std::move(name);
        next_ = Slot::size_entry;
        if (extra_->size.contains(entry_)) signed_fits_ = false;
        break;
      case Container::delta:
        entry_ = std::move(name);
        next_ = Slot::delta_entry;
        if (manifest_.Delta.contains(entry_)) delta_fault("the key " + entry_ + " stands twice in \"delta\"");
        break;
      case Container::delta_entry:
        next_ = name == "index" ? Slot::delta_index : name == "sha256" ? Slot::delta_sha256
              : name == "size"  ? Slot::delta_size : Slot::ignored;
        if (next_ == Slot::ignored) delta_fault("the entry of " + entry_ + " in \"delta\" has a member \"" + name + "\"");
        if (!delta_members_.insert(std::string(name)).second) {
          delta_fault("the entry of " + entry_ + " in \"delta\" has the member \"" + name + "\" twice");
        }
        break;
      case Container::ignored:
        next_ = Slot::ignored;
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    number_overflow_ = error.id == kNumberOverflow;
    syntax_error_ = error.what();
    return false;
  }

  // Whether reading stopped at a number too large for a double, which the parser cannot pass over.
  [[nodiscard]] bool stopped_at_number_overflow() const { return number_overflow_; }

  // Why reading stopped before the end of the first value: nlohmann's words for a syntax error,
  // or the nesting limit; empty when it did not.
  [[nodiscard]] std::string stop_reason() const {
    if (too_deep_) return "nested deeper than " + std::to_string(kManifestNestingLimit) + " levels";
    return syntax_error_;
  }

  // What the plain reading found of the wrong type, for the log; empty when nothing was.
  [[nodiscard]] const std::string& type_problem() const { return type_problem_; }

 private:
  enum class Kind { null, string, whole_number, other };
  // What the next value is read into.
  enum class Slot {
    document, url, files, file_entry, sha256, sha256_entry, size, size_entry, release, signature,
    delta, delta_entry, delta_index, delta_sha256, delta_size, ignored,
  };
  enum class Container { manifest, files, sha256, size, delta, delta_entry, ignored };

  void wrong_type(const std::string& what) {
    fits_ = false;
    if (type_problem_.empty()) type_problem_ = what;
  }
  void delta_fault(const std::string& why) {
    if (delta_problem_.empty()) delta_problem_ = why;
  }

  bool scalar(Kind kind, string_t* text = nullptr) {
    switch (next_) {
      case Slot::document:
        if (kind != Kind::null) wrong_type("the body is neither an object nor null");
        break;
      case Slot::url:
        if (kind == Kind::string) manifest_.URL = std::move(*text);
        if (kind != Kind::string && kind != Kind::null) wrong_type("\"url\" is neither a text nor null");
        signed_fits_ &= kind == Kind::string;  // a signed manifest writes every member out
        break;
      case Slot::files:
        // Of two spellings the later counts, so a later null clears what an earlier one gave.
        if (kind == Kind::null) {
          manifest_.Files.clear();
        } else {
          wrong_type("\"files\" is neither an object nor null");
        }
        signed_fits_ = false;
        break;
      case Slot::file_entry:
        if (kind == Kind::string) {
          manifest_.Files.insert_or_assign(entry_, std::move(*text));
        } else {
          wrong_type("the value of a key in \"files\" is not a text");
        }
        break;
      case Slot::sha256:
      case Slot::size:
        signed_fits_ = false;  // only an object will do
        break;
      case Slot::sha256_entry:
        if (kind == Kind::string) extra_->sha256.insert_or_assign(entry_, std::move(*text));
        signed_fits_ &= kind == Kind::string;
        break;
      case Slot::size_entry:
        if (kind == Kind::whole_number) extra_->size.insert_or_assign(entry_, number_);
        signed_fits_ &= kind == Kind::whole_number;
        break;
      case Slot::release:
        if (kind == Kind::whole_number) extra_->release = number_;
        signed_fits_ &= kind == Kind::whole_number;
        break;
      case Slot::signature:
        if (kind == Kind::string) extra_->signature = std::move(*text);
        signed_fits_ &= kind == Kind::string;
        break;
      case Slot::delta:
        // A later "delta" replaces an earlier one; null is a manifest that offers no index.
        manifest_.Delta.clear();
        if (kind != Kind::null) delta_fault("\"delta\" is not an object");
        break;
      case Slot::delta_entry:
        delta_fault("the entry of " + entry_ + " in \"delta\" is not an object");
        break;
      case Slot::delta_index:
        if (kind == Kind::string) {
          delta_entry_.index = std::move(*text);
        } else {
          delta_fault("the \"index\" of " + entry_ + " in \"delta\" is not a text");
        }
        break;
      case Slot::delta_sha256:
        if (kind == Kind::string) {
          delta_entry_.sha256 = std::move(*text);
        } else {
          delta_fault("the \"sha256\" of " + entry_ + " in \"delta\" is not a text");
        }
        break;
      case Slot::delta_size:
        if (kind == Kind::whole_number) {
          delta_entry_.size = number_;
        } else {
          delta_fault("the \"size\" of " + entry_ + " in \"delta\" is not a whole number of bytes");
        }
        break;
      case Slot::ignored:
        break;
    }
    return true;
  }

  bool open(bool object) {
    // Stops the reading: a body of nothing but "[" would otherwise cost a container of ours and a
    // level of the parser's for each of its bytes.
    if (containers_.size() >= kManifestNestingLimit) {
      too_deep_ = true;
      return false;
    }
    Container container = Container::ignored;
    switch (next_) {
      case Slot::document:
        if (object) {
          container = Container::manifest;
          document_was_object_ = true;
        } else {
          wrong_type("the body is neither an object nor null");
        }
        break;
      case Slot::files:
        if (object) {
          container = Container::files;
        } else {
          wrong_type("\"files\" is neither an object nor null");
        }
        break;
      case Slot::sha256:
        if (object) {
          container = Container::sha256;
        } else {
          signed_fits_ = false;
        }
        break;
      case Slot::size:
        if (object) {
          container = Container::size;
        } else {
          signed_fits_ = false;
        }
        break;
      case Slot::delta:
        manifest_.Delta.clear();
        if (object) {
          container = Container::delta;
        } else {
          delta_fault("\"delta\" is not an object");
        }
        break;
      case Slot::delta_entry:
        if (object) {
          container = Container::delta_entry;
          delta_entry_ = {};
          delta_members_.clear();
        } else {
          delta_fault("the entry of " + entry_ + " in \"delta\" is not an object");
        }
        break;
      case Slot::delta_index:
      case Slot::delta_sha256:
      case Slot::delta_size:
        delta_fault("a member of the entry of " + entry_ + " in \"delta\" has the wrong type");
        break;
      case Slot::sha256_entry:
      case Slot::size_entry:
      case Slot::release:
      case Slot::signature:
        signed_fits_ = false;
        break;
      case Slot::url:
        wrong_type("\"url\" is neither a text nor null");
        break;
      case Slot::file_entry:
        wrong_type("the value of a key in \"files\" is not a text");
        break;
      case Slot::ignored:
        break;
    }
    containers_.push_back(container);
    next_ = Slot::ignored;  // an object's key names the slot of each value; an array's are all passed over
    return true;
  }

  bool close() {
    if (containers_.back() == Container::delta_entry) {
      if (delta_members_.size() != 3) {
        delta_fault("the entry of " + entry_ + " in \"delta\" lacks one of \"index\", \"sha256\" and \"size\"");
      }
      manifest_.Delta.insert_or_assign(entry_, std::move(delta_entry_));
    }
    containers_.pop_back();
    next_ = Slot::ignored;
    return true;
  }

  // nlohmann's out_of_range error for a number whose value does not fit a double.
  static constexpr int kNumberOverflow = 406;

  ManifestResponse& manifest_;
  SignedManifestMembers* extra_;
  bool signed_fits_ = true;
  bool document_was_object_ = false;
  std::vector<Container> containers_;
  Slot next_ = Slot::document;
  std::string entry_;
  std::uint64_t number_ = 0;
  DeltaEntry delta_entry_;
  std::set<std::string> delta_members_;  // of the delta entry being read
  bool fits_ = true;
  bool number_overflow_ = false;
  bool too_deep_ = false;
  std::string syntax_error_;
  std::string type_problem_;
  std::string delta_problem_;
};

// Why the "delta" that was read is not of the documented form once the whole manifest is known:
// an entry for a key that "files" lacks, an index that is no address, a hash that is not 64
// lowercase hexadecimal digits. Empty when it is of that form.
std::string delta_content_problem(const ManifestResponse& manifest) {
  for (const auto& [key, entry] : manifest.Delta) {
    if (!manifest.Files.contains(key)) return "\"delta\" names " + key + ", which \"files\" does not list";
    if (!is_index_reference(entry.index)) return "the \"index\" of " + key + " in \"delta\" is no address";
    if (!is_sha256_text(entry.sha256)) {
      return "the \"sha256\" of " + key + " in \"delta\" is not 64 lowercase hexadecimal digits";
    }
  }
  return {};
}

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

struct Pass {
  bool parsed = false;
  bool fits = false;
  bool number_overflow = false;
  std::string problem;  // why it was not parsed, or what had the wrong type
  std::string delta_problem;
};

Pass read_into(ManifestResponse& manifest, std::string_view body, SignedManifestMembers* extra) {
  ManifestReader reader(manifest, extra);
  // In non-strict mode the parser stops after the first value, which is what the portal's replies
  // rely on; the public parse insists that nothing but blanks follow it.
  Pass pass;
  pass.parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                                          /*strict=*/false);
  pass.fits = reader.fields_fit();
  pass.number_overflow = reader.stopped_at_number_overflow();
  pass.problem = pass.parsed ? reader.type_problem() : reader.stop_reason();
  pass.delta_problem = reader.delta_problem();
  if (extra != nullptr) extra->strict = reader.signed_fields_fit();
  return pass;
}

ManifestReading read_manifest(std::string_view body, SignedManifestMembers* extra) {
  ManifestReading reading;
  ManifestResponse manifest;
  Pass pass = read_into(manifest, body, extra);
  if (!pass.parsed && pass.number_overflow) {
    // The parser gives up on a number such as 1e400 wherever it stands, also in a member that the
    // manifest ignores; read once more with such numbers made harmless.
    manifest = {};
    if (extra != nullptr) *extra = {};
    pass = read_into(manifest, with_overflowing_numbers_as_zero(body), extra);
  }
  if (!pass.parsed) {  // a syntax error: nothing of the body is taken
    if (extra != nullptr) *extra = {};
    reading.problem = pass.problem.empty() ? "not JSON" : pass.problem;
    return reading;
  }
  // A "delta" that is not of its form offers no index; the manifest stays what it is.
  std::string delta_problem = pass.delta_problem.empty() ? delta_content_problem(manifest) : pass.delta_problem;
  if (!delta_problem.empty()) manifest.Delta.clear();
  if (extra != nullptr) extra->delta_problem = std::move(delta_problem);
  // Members apply in document order, so of two spellings of a field the later one counts; a field
  // of the wrong type spoils the reading but not the other fields.
  reading.manifest = std::move(manifest);
  reading.readable = pass.fits;
  if (!reading.readable) reading.problem = pass.problem;
  return reading;
}

}  // namespace

ManifestReading read_manifest(std::string_view body) { return read_manifest(body, nullptr); }

std::string write_manifest(const ManifestResponse& manifest) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [key, crc] : manifest.Files) files[key] = crc;
  nlohmann::json document = {{"url", manifest.URL}, {"files", std::move(files)}};
  if (!manifest.Delta.empty()) {
    nlohmann::json delta = nlohmann::json::object();
    for (const auto& [key, entry] : manifest.Delta) {
      delta[key] = {{"index", entry.index}, {"sha256", entry.sha256}, {"size", entry.size}};
    }
    document["delta"] = std::move(delta);
  }
  return document.dump(2) + "\n";  // json objects keep their members sorted: the output is stable
}

SignedManifestMembers read_signed_manifest_members(std::string_view body) {
  SignedManifestMembers members;
  ManifestReading reading = read_manifest(body, &members);
  members.reading = std::move(reading);
  return members;
}

}  // namespace duskmire::update
