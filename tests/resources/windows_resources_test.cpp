// The Windows resources as windres compiled them, read back from the .res file: the icon group,
// the application manifest and the version information, value by value. Reading the compiled
// form rather than the script catches what the compiler made of it, not what we meant.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Binary mode keeps the bytes as they are on disk, which matters on Windows, where text mode would
// turn CR LF into LF and shift every later offset. A file that cannot be opened gives an empty
// string, not an error, so callers must notice the emptiness themselves.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian reads that note, rather than crash on, a read past the end.
class Bytes {
 public:
  // Keeps a view, not a copy: the string behind it must outlive this object.
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}

  // Out of range, this returns 0 and sets the flag. The flag is never cleared, so a caller can do
  // a run of reads and check overrun() once at the end.
  std::uint8_t u8(std::size_t at) const {
    if (at >= bytes_.size()) {
      overrun_ = true;
      return 0;
    }
    return static_cast<std::uint8_t>(bytes_[at]);
  }
  std::uint16_t u16(std::size_t at) const { return u8(at) | u8(at + 1) << 8; }
  // The cast comes before the shift because a 16-bit value promotes to signed int, where a high
  // half such as 0xFEEF would not fit once moved up 16 bits.
  std::uint32_t u32(std::size_t at) const {
    return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  }
  // For numbers inside a PNG, which stores the high byte first: 00 00 01 00 reads as 256.
  std::uint32_t u32_big_endian(std::size_t at) const {
    return static_cast<std::uint32_t>(u8(at)) << 24 | u8(at + 1) << 16 | u8(at + 2) << 8 |
           u8(at + 3);
  }
  // A UTF-16 text up to its terminating zero (the resource texts are ASCII); `at` moves past it.
  std::string text16(std::size_t& at) const {
    std::string text;
    // Past the end u16 gives 0 or sets overrun_, so a text without its terminating zero still ends
    // the loop.
    while (!overrun_) {
      const std::uint16_t unit = u16(at);
      at += 2;
      if (unit == 0) break;
      text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return text;
  }
  std::string_view slice(std::size_t at, std::size_t size) const {
    // The order matters: once `at` is known to be within the bytes, the subtraction cannot wrap,
    // whereas testing at + size could overflow for a huge size.
    if (at > bytes_.size() || size > bytes_.size() - at) {
      overrun_ = true;
      return {};
    }
    return bytes_.substr(at, size);
  }
  std::size_t size() const { return bytes_.size(); }
  bool overrun() const { return overrun_; }

 private:
  std::string_view bytes_;
  // Mutable because the reads are const yet must record a failure.
  mutable bool overrun_ = false;
};

// Rounds up to a multiple of four: 37 becomes 40, and 40 stays 40.
std::size_t align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

// One entry of a .res file. Types and names given by number read "#3"; by name, as the name.
struct Resource {
  std::string type;
  std::string name;
  std::uint16_t language = 0;
  std::string data;
};

// The standard Windows type numbers, in the "#number" spelling that read_resources gives to
// numeric types.
constexpr const char* kIcon = "#3";
constexpr const char* kIconGroup = "#14";
constexpr const char* kVersion = "#16";
constexpr const char* kManifest = "#24";

// Walks the entries one after another, each being a header, its data and padding. One malformed
// entry discards the whole result, so no partial list is returned; an empty file gives an empty
// list instead of nullopt.
std::optional<std::vector<Resource>> read_resources(const Bytes& file) {
  std::vector<Resource> resources;
  std::size_t entry = 0;
  while (entry < file.size()) {
    const std::uint32_t data_size = file.u32(entry);
    const std::uint32_t header_size = file.u32(entry + 4);
    std::size_t at = entry + 8;
    // Reads a type or a name and moves `at` past it. A first unit of 0xFFFF says that a 16-bit
    // number follows, four bytes in all; anything else is the start of a zero-terminated text. The
    // type must therefore be read before the name.
    auto id = [&]() -> std::string {
      if (file.u16(at) == 0xFFFF) {
        const std::uint16_t number = file.u16(at + 2);
        at += 4;
        return "#" + std::to_string(number);
      }
      return file.text16(at);
    };
    Resource resource;
    resource.type = id();
    resource.name = id();
    at = align4(at);
    // After the aligned names come a four-byte data version and two bytes of memory flags, then
    // the language.
    resource.language = file.u16(at + 6);
    // The data is located by the header's stated size, not by where the reading of the header
    // stopped.
    resource.data = std::string(file.slice(entry + header_size, data_size));
    // The smallest header is 32 bytes: 8 for the two sizes, 4 each for a numeric type and name,
    // and 16 of fixed fields. Refusing less also means that `entry` moves forward on each round,
    // so the loop ends.
    if (file.overrun() || header_size < 32) return std::nullopt;
    // The file opens with an empty entry of type 0 that only marks it as 32-bit.
    if (resource.type != "#0") resources.push_back(std::move(resource));
    // The padding is not counted in data_size. With a 32-byte header and 5 bytes of data at offset
    // 0, the next entry starts at 40, not 37.
    entry = align4(entry + header_size + data_size);
  }
  return resources;
}

// A node of the version information: a key, a value and children, each aligned to four bytes.
struct VersionNode {
  std::string key;
  std::uint16_t type = 0;  // 1: the value is text
  std::string value;       // raw bytes; for text, UTF-16 with its terminating zero
  std::vector<VersionNode> children;
};

// Reads the node at `offset` and, by recursion, its children. Offsets stay relative to the start
// of `bytes` so that align4 matches the alignment in the file; handing a child its own slice could
// shift it. Overruns end up in the shared `bytes`, where the caller checks them once after the
// whole tree is read.
VersionNode read_version_node(const Bytes& bytes, std::size_t offset) {
  VersionNode node;
  const std::uint16_t length = bytes.u16(offset);
  const std::uint16_t value_length = bytes.u16(offset + 2);
  node.type = bytes.u16(offset + 4);
  std::size_t at = offset + 6;
  node.key = bytes.text16(at);
  at = align4(at);
  // Text values are counted in UTF-16 units, binary ones in bytes.
  const std::size_t value_bytes = node.type == 1 ? value_length * 2u : value_length;
  node.value = std::string(bytes.slice(at, value_bytes));
  at = align4(at + value_bytes);
  // The node's length covers its children, so offset + length is where the last of them ends. A
  // node with nothing after its value skips the loop.
  while (at < offset + length && !bytes.overrun()) {
    node.children.push_back(read_version_node(bytes, at));
    const std::uint16_t child_length = bytes.u16(at);
    // A zero length would leave `at` in place and repeat the same child for ever.
    if (child_length == 0) break;
    // A child's length leaves out the padding behind it, hence the rounding before its next
    // sibling.
    at = align4(at + child_length);
  }
  return node;
}

// Decodes up to the first zero unit, so the terminator counted in the value is not part of the
// result.
std::string text_value(const VersionNode& node) {
  const Bytes bytes(node.value);
  std::size_t at = 0;
  return bytes.text16(at);
}

// The manifest as a tree of elements, each with the namespace it is in.
struct XmlElement {
  std::string name;
  std::string ns;
  std::map<std::string, std::string> attributes;
  std::string text;
  // Held by pointer so that an element keeps its address when the vector grows; `parent` and
  // XmlParse::current point at these elements.
  std::vector<std::unique_ptr<XmlElement>> children;
  XmlElement* parent = nullptr;

  std::vector<const XmlElement*> all(std::string_view child_name) const {
    std::vector<const XmlElement*> found;
    for (const auto& child : children) {
      if (child->name == child_name) found.push_back(child.get());
    }
    return found;
  }
  // The one child of that name; null when there is none or more than one.
  const XmlElement* one(std::string_view child_name) const {
    const auto found = all(child_name);
    return found.size() == 1 ? found.front() : nullptr;
  }
  // A missing attribute reads "<absent>" so that a failed comparison shows it and it is not
  // mistaken for an empty value.
  std::string attribute(const std::string& key) const {
    const auto it = attributes.find(key);
    return it == attributes.end() ? "<absent>" : it->second;
  }
};

// `document` is a nameless element above the root, so the callbacks need no special case for the
// first tag. `current` points into this same object, which therefore must stay where it is;
// parse_xml keeps it on the heap and hands over the pointer.
struct XmlParse {
  XmlElement document;
  XmlElement* current = &document;
};

// Builds the tree from GLib's callbacks, with `current` as the innermost open element. Returns
// null and fills `error_text` when the text is not well formed. GLib's parser knows nothing of
// namespaces, so the start callback works them out; a prefixed name would stay whole, prefix
// included.
std::unique_ptr<XmlParse> parse_xml(const std::string& text, std::string& error_text) {
  static const GMarkupParser parser = {
      .start_element =
          [](GMarkupParseContext*, const gchar* name, const gchar** keys, const gchar** values,
             gpointer data, GError**) {
            auto* parse = static_cast<XmlParse*>(data);
            auto element = std::make_unique<XmlElement>();
            element->name = name;
            element->parent = parse->current;
            // An element takes its parent's namespace unless its own xmlns replaces it below. The
            // xmlns also stays among the attributes.
            element->ns = parse->current->ns;
            for (int i = 0; keys[i] != nullptr; ++i) element->attributes[keys[i]] = values[i];
            if (auto it = element->attributes.find("xmlns"); it != element->attributes.end()) {
              element->ns = it->second;
            }
            parse->current->children.push_back(std::move(element));
            parse->current = parse->current->children.back().get();
          },
      .end_element =
          [](GMarkupParseContext*, const gchar*, gpointer data, GError**) {
            auto* parse = static_cast<XmlParse*>(data);
            parse->current = parse->current->parent;
          },
      .text =
          [](GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
            // GLib's text is not zero-terminated, so the length is needed. Appending joins the
            // pieces when child elements split an element's text.
            static_cast<XmlParse*>(data)->current->text.append(text, length);
          },
  };
  auto parse = std::make_unique<XmlParse>();
  GMarkupParseContext* context =
      g_markup_parse_context_new(&parser, GMarkupParseFlags{}, parse.get(), nullptr);
  GError* error = nullptr;
  // end_parse runs only if the first call succeeded, so `error` is set at most once. It is what
  // reports a document that stops with elements still open.
  const bool parsed = g_markup_parse_context_parse(context, text.data(), text.size(), &error) &&
                      g_markup_parse_context_end_parse(context, &error);
  g_markup_parse_context_free(context);
  if (!parsed) {
    // The message belongs to the error, so it is copied before the error is freed.
    error_text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  return parse;
}

// Manifest text may be laid out over several lines. "\n  true " has its first other character at 3
// and its last at 6, which gives the four characters "true"; text of nothing but whitespace gives
// an empty string.
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The file is read once for the whole suite, and the statics are shared because googletest makes a
// new fixture object for each test. The tests only read them.
class WindowsResources : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    compiled_ = new std::string(read_file(DUSKMIRE_COMPILED_RESOURCES));
    // A malformed file becomes an empty list here, which the first test reports. Each Resource
    // owns a copy of its data, so the temporary Bytes may go.
    resources_ = new std::vector<Resource>(read_resources(Bytes(*compiled_)).value_or(
        std::vector<Resource>{}));
  }
  static void TearDownTestSuite() {
    delete resources_;
    delete compiled_;
  }

  // The pointers lead into resources_ and hold until the suite is torn down, as nothing alters the
  // vector after set-up.
  static std::vector<const Resource*> of_type(std::string_view type) {
    std::vector<const Resource*> found;
    for (const auto& resource : *resources_) {
      if (resource.type == type) found.push_back(&resource);
    }
    return found;
  }

  static inline std::string* compiled_ = nullptr;
  static inline std::vector<Resource>* resources_ = nullptr;
};

TEST_F(WindowsResources, HoldExactlyTheIconGroupManifestAndVersion) {
  ASSERT_FALSE(resources_->empty()) << "cannot read " << DUSKMIRE_COMPILED_RESOURCES;
  std::vector<std::string> kinds;
  for (const auto& resource : *resources_) {
    // Icons are counted apart, since their numbers do not matter here. Sorting the rest makes the
    // comparison independent of their order in the file, and a duplicate or an extra kind still
    // fails it.
    if (resource.type != kIcon) kinds.push_back(resource.type + " " + resource.name);
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"#14 #1", "#16 #1", "#24 #1"}));
  EXPECT_EQ(of_type(kIcon).size(), 6u);
}

TEST_F(WindowsResources, IconGroupHoldsSixRgbaPngsLargestFirst) {
  const auto groups = of_type(kIconGroup);
  ASSERT_EQ(groups.size(), 1u);
  const Bytes group(groups[0]->data);
  EXPECT_EQ(group.u16(0), 0);
  EXPECT_EQ(group.u16(2), 1) << "an icon group, not a cursor group";
  ASSERT_EQ(group.u16(4), 6);

  std::map<std::string, const Resource*> icons;
  for (const auto* icon : of_type(kIcon)) icons[icon->name] = icon;

  const std::string artwork = std::string(DUSKMIRE_RESOURCES_DIR) + "/linux/icons/hicolor/";
  const std::uint32_t sizes[] = {256, 128, 64, 48, 32, 16};
  for (int index = 0; index < 6; ++index) {
    const std::uint32_t size = sizes[index];
    SCOPED_TRACE("image " + std::to_string(index) + ", " + std::to_string(size) + " pixels");
    // The group has a 6-byte header (reserved, type, count) followed by 14 bytes for each image,
    // so the last of the six starts at 6 + 14 * 5 = 76.
    const std::size_t entry = 6 + 14 * index;
    // Width and height are single bytes, in which 0 stands for 256: 256 % 256 is 0, while 128
    // stays 128.
    EXPECT_EQ(group.u8(entry), size % 256) << "width";
    EXPECT_EQ(group.u8(entry + 1), size % 256) << "height";
    EXPECT_EQ(group.u8(entry + 2), 0) << "palette colours";
    EXPECT_EQ(group.u16(entry + 4), 1) << "planes";
    EXPECT_EQ(group.u16(entry + 6), 32) << "bits per pixel";
    // An entry's last field is the number of the icon resource with the pixels; spelled "#n", it
    // matches the names from read_resources.
    const auto icon = icons.find("#" + std::to_string(group.u16(entry + 12)));
    ASSERT_NE(icon, icons.end()) << "the group names an icon that is not there";
    const Bytes png(icon->second->data);
    EXPECT_EQ(group.u32(entry + 8), png.size()) << "bytes in the group entry";

    EXPECT_EQ(png.slice(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << "not a PNG";
    // The first chunk follows the 8-byte signature: its length at 8, its type at 12, then width,
    // height, bit depth and colour type from 16 on. A file too short fails these checks, because
    // the reads give zeros or an empty slice.
    EXPECT_EQ(png.slice(12, 4), "IHDR");
    EXPECT_EQ(png.u32_big_endian(16), size) << "PNG width";
    EXPECT_EQ(png.u32_big_endian(20), size) << "PNG height";
    EXPECT_EQ(png.u8(24), 8) << "bits per channel";
    EXPECT_EQ(png.u8(25), 6) << "colour type: red, green, blue and alpha";
    // The same artwork as the Linux icons, byte for byte.
    const auto size_folder = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(icon->second->data, read_file(artwork + size_folder + "/apps/duskmire.png"));
  }
}

TEST_F(WindowsResources, ManifestDeclaresIdentityCompatibilityDpiLevelAndCommonControls) {
  const auto manifests = of_type(kManifest);
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0]->name, "#1");
  EXPECT_EQ(manifests[0]->language, 1033);

  std::string error;
  const auto xml = parse_xml(manifests[0]->data, error);
  ASSERT_NE(xml, nullptr) << error;
  const XmlElement* assembly = xml->document.one("assembly");
  ASSERT_NE(assembly, nullptr);
  EXPECT_EQ(assembly->ns, "urn:schemas-microsoft-com:asm.v1");
  EXPECT_EQ(assembly->attribute("manifestVersion"), "1.0");

  const XmlElement* identity = assembly->one("assemblyIdentity");
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->attribute("type"), "win32");
  EXPECT_EQ(identity->attribute("version"), "1.0.0.0");
  EXPECT_EQ(identity->attribute("processorArchitecture"), "*");
  EXPECT_NE(identity->attribute("name"), "<absent>");

  const XmlElement* compatibility = assembly->one("compatibility");
  ASSERT_NE(compatibility, nullptr);
  EXPECT_EQ(compatibility->ns, "urn:schemas-microsoft-com:compatibility.v1");
  // This `application` belongs to the compatibility section. one() looks at direct children only,
  // so it is not confused with the `application` directly under `assembly` that is checked further
  // down.
  ASSERT_NE(compatibility->one("application"), nullptr);
  std::vector<std::string> supported;
  for (const auto* os : compatibility->one("application")->all("supportedOS")) {
    supported.push_back(os->attribute("Id"));
  }
  // Compared as a list, so the order of the entries counts as well as their presence.
  EXPECT_EQ(supported, (std::vector<std::string>{
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
                           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
                           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
                           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
                       }));

  const XmlElement* application = assembly->one("application");
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->ns, "urn:schemas-microsoft-com:asm.v3");
  const XmlElement* settings = application->one("windowsSettings");
  ASSERT_NE(settings, nullptr);
  const XmlElement* dpi_aware = settings->one("dpiAware");
  const XmlElement* dpi_awareness = settings->one("dpiAwareness");
  ASSERT_NE(dpi_aware, nullptr);
  ASSERT_NE(dpi_awareness, nullptr);
  EXPECT_EQ(dpi_aware->ns, "http://schemas.microsoft.com/SMI/2005/WindowsSettings");
  EXPECT_EQ(trimmed(dpi_aware->text), "true");
  EXPECT_EQ(dpi_awareness->ns, "http://schemas.microsoft.com/SMI/2016/WindowsSettings");
  // A list in order of preference: Windows takes the first mode it knows. The older dpiAware
  // setting serves versions that do not read this one.
  EXPECT_EQ(trimmed(dpi_awareness->text), "permonitorv2,system");

  const XmlElement* trust = assembly->one("trustInfo");
  ASSERT_NE(trust, nullptr);
  EXPECT_EQ(trust->ns, "urn:schemas-microsoft-com:asm.v3");
  const XmlElement* security = trust->one("security");
  ASSERT_NE(security, nullptr);
  const XmlElement* privileges = security->one("requestedPrivileges");
  ASSERT_NE(privileges, nullptr);
  const XmlElement* level = privileges->one("requestedExecutionLevel");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->attribute("level"), "asInvoker");
  EXPECT_EQ(level->attribute("uiAccess"), "false");

  const XmlElement* dependency = assembly->one("dependency");
  ASSERT_NE(dependency, nullptr);
  const XmlElement* dependent = dependency->one("dependentAssembly");
  ASSERT_NE(dependent, nullptr);
  const XmlElement* controls = dependent->one("assemblyIdentity");
  ASSERT_NE(controls, nullptr);
  EXPECT_EQ(controls->ns, "urn:schemas-microsoft-com:asm.v1");
  const std::map<std::string, std::string> expected_controls = {
      {"type", "win32"},
      {"name", "Microsoft.Windows.Common-Controls"},
      {"version", "6.0.0.0"},
      {"processorArchitecture", "*"},
      {"publicKeyToken", "6595b64144ccf1df"},
      {"language", "*"},
  };
  // The whole map is compared, so an extra attribute fails too. That includes an xmlns on the
  // element itself: the namespace checked above has to be inherited.
  EXPECT_EQ(controls->attributes, expected_controls);
}

TEST_F(WindowsResources, VersionInformationHasTheFixedValuesAndStrings) {
  const auto versions = of_type(kVersion);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]->name, "#1");
  const Bytes bytes(versions[0]->data);
  const VersionNode root = read_version_node(bytes, 0);
  ASSERT_FALSE(bytes.overrun());
  EXPECT_EQ(root.key, "VS_VERSION_INFO");

  // Thirteen fields of four bytes. The size is asserted first so that the offsets below are within
  // the value.
  ASSERT_EQ(root.value.size(), 52u) << "the fixed part";
  const Bytes fixed(root.value);
  struct Field {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
  };
  // A version is two 32-bit numbers with two parts in each, the earlier part in the high half: 1.0
  // is 1 << 16 | 0, or 0x00010000.
  const Field fields[] = {
      {"signature", 0, 0xFEEF04BD},
      {"file version, high word pair (1.0)", 8, 0x00010000},
      {"file version, low word pair (.0.0)", 12, 0},
      {"product version, high word pair", 16, 0},
      {"product version, low word pair", 20, 0},
      {"flags mask", 24, 0x3f},
      {"flags", 28, 0},
      {"operating system", 32, 0x40004},
      {"file type", 36, 1},
      {"file subtype", 40, 0},
  };
  for (const auto& field : fields) {
    EXPECT_EQ(fixed.u32(field.offset), field.value) << field.name;
  }

  std::map<std::string, const VersionNode*> blocks;
  for (const auto& child : root.children) blocks[child.key] = &child;
  ASSERT_EQ(blocks.size(), 2u);
  // Asserted before the lookups below, because operator[] on a missing key would insert a null
  // pointer that is then dereferenced.
  ASSERT_TRUE(blocks.contains("StringFileInfo"));
  ASSERT_TRUE(blocks.contains("VarFileInfo"));

  const auto& tables = blocks["StringFileInfo"]->children;
  ASSERT_EQ(tables.size(), 1u) << "one string table";
  // The key is the language and the code page as four hex digits each, 0000 and 04b0, the same
  // pair that the Translation value must hold below.
  EXPECT_EQ(tables[0].key, "000004b0");
  std::map<std::string, std::string> strings;
  for (const auto& entry : tables[0].children) {
    EXPECT_EQ(entry.type, 1) << entry.key << " is not text";
    strings[entry.key] = text_value(entry);
  }
  // The two texts of our own choosing: present and not empty.
  for (const char* free_text : {"LegalCopyright", "Comments"}) {
    // operator[] gives an empty text for a missing key, so absence fails here as well. Erasing
    // both lets the comparison below demand exactly the remaining strings.
    EXPECT_FALSE(strings[free_text].empty()) << free_text;
    strings.erase(free_text);
  }
  const std::map<std::string, std::string> expected_strings = {
      {"CompanyName", "Tolbrin"},
      {"FileDescription", "TolbrinLauncher"},
      {"ProductName", "TolbrinLauncher"},
      {"ProductVersion", "1.0.0"},
  };
  EXPECT_EQ(strings, expected_strings);

  const auto& vars = blocks["VarFileInfo"]->children;
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0].key, "Translation");
  const Bytes translation(vars[0].value);
  ASSERT_EQ(translation.size(), 4u) << "one language and code page";
  EXPECT_EQ(translation.u16(0), 0x0000) << "language";
  EXPECT_EQ(translation.u16(2), 0x04b0) << "code page";
}

}  // namespace
