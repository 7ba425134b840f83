// Recording a case's expected part: the case file is rewritten line by line, so that what a person wrote
// (inputs, comment lines, the choice of fields to compare) stays as it was.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <sstream>

#include "Case.h"
#include "reports/PolicyLayout.h"

namespace peisim {

namespace {

std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      quoted += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

std::string Key(const std::string& name) {
  const bool bare = !name.empty() && name.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789_-") == std::string::npos;
  return bare ? name : Quoted(name);
}

// A value of the checked document in TOML: strings, integers, and the notes' array of inline tables.
std::string TomlValue(const Json& value) {
  if (value.is_string()) return Quoted(value.get<std::string>());
  if (value.is_array()) {
    std::string text = "[";
    for (const auto& element : value) text += (text.size() > 1 ? ", " : "") + TomlValue(element);
    return text + "]";
  }
  if (value.is_object()) {
    std::string text = "{ ";
    for (const auto& [key, member] : value.items())
      text += (text.size() > 2 ? ", " : "") + Key(key) + " = " + TomlValue(member);
    return text + " }";
  }
  return value.dump();
}

std::string BlockTable(const std::string& name, const Json& fields) {
  std::string text = fmt::format("\n[expected.blocks.{}]\n", Key(name));
  for (const auto& [field, value] : fields.items()) text += Key(field) + " = " + TomlValue(value) + "\n";
  return text;
}

std::string Members(const Json& actual) {
  std::string text;
  for (const auto& [name, value] : actual.items()) {
    if (name != "blocks") text += Key(name) + " = " + TomlValue(value) + "\n";
  }
  return text;
}

std::string WholeExpected(const Json& actual) {
  std::string text = "\n[expected]\n" + Members(actual);
  for (const auto& [name, fields] : actual["blocks"].items()) text += BlockTable(name, fields);
  return text;
}

// A dotted TOML key or table name as its parts: `a."b.c"` is {a, b.c}. nullopt for what is not one.
std::optional<std::vector<std::string>> KeyParts(std::string_view text) {
  std::vector<std::string> parts;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  while (true) {
    skipBlanks();
    std::string part;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      const char quote = text[i++];
      while (i < text.size() && text[i] != quote) {
        if (quote == '"' && text[i] == '\\' && i + 1 < text.size()) ++i;
        part += text[i++];
      }
      if (i++ >= text.size()) return std::nullopt;
    } else {
      while (i < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-'))
        part += text[i++];
      if (part.empty()) return std::nullopt;
    }
    parts.push_back(std::move(part));
    skipBlanks();
    if (i == text.size()) return parts;
    if (text[i++] != '.') return std::nullopt;
  }
}

// One line of a case: a table header, a `key = value` line with what follows the value (a comment), or
// anything else (blank, comment, or what this reader does not take apart).
struct Line {
  enum class Kind { Header, KeyValue, Other } kind = Kind::Other;
  std::vector<std::string> path;  // the header's table, or the key
  std::string indent;
  std::string rest;      // after the value: blanks and a comment
  bool complete = true;  // false: a value that goes on over the next lines
};

// Where a TOML value that starts at `from` ends on its line, or npos when it continues past the line.
size_t ValueEnd(std::string_view line, size_t from) {
  int depth = 0;
  for (size_t i = from; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' || c == '\'') {
      if (line.substr(i, 3) == std::string(3, c)) return std::string_view::npos;  // a multi-line string
      for (++i; i < line.size() && line[i] != c; ++i) {
        if (c == '"' && line[i] == '\\') ++i;
      }
      if (i >= line.size()) return std::string_view::npos;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (depth == 0 && (c == '#' || c == ' ' || c == '\t')) {
      return i;
    }
    if (depth == 0 && (c == '"' || c == '\'' || c == ']' || c == '}')) return i + 1;
  }
  return depth == 0 ? line.size() : std::string_view::npos;
}

Line Parse(const std::string& text) {
  Line line;
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos || text[start] == '#') return line;
  line.indent = text.substr(0, start);
  if (text[start] == '[') {
    const bool array = text.compare(start, 2, "[[") == 0;
    const size_t open = start + (array ? 2 : 1);
    const size_t close = text.find(array ? "]]" : "]", open);
    if (close == std::string::npos) return line;
    if (auto path = KeyParts(std::string_view(text).substr(open, close - open))) {
      line.kind = Line::Kind::Header;
      line.path = std::move(*path);
      if (array) line.path.push_back("[]");  // an array of tables: never one of ours to rewrite
    }
    return line;
  }
  const size_t equals = text.find('=', start);
  if (equals == std::string::npos) return line;
  auto path = KeyParts(std::string_view(text).substr(start, equals - start));
  if (!path) return line;
  line.kind = Line::Kind::KeyValue;
  line.path = std::move(*path);
  const size_t value = text.find_first_not_of(" \t", equals + 1);
  const size_t end = value == std::string::npos ? std::string::npos : ValueEnd(text, value);
  line.complete = end != std::string::npos;
  if (line.complete) line.rest = text.substr(end);
  return line;
}

bool StartsWith(const std::vector<std::string>& path, std::initializer_list<const char*> prefix) {
  if (path.size() < prefix.size()) return false;
  size_t i = 0;
  for (const char* part : prefix) {
    if (path[i++] != part) return false;
  }
  return true;
}

}  // namespace

std::string RecordedText(const std::string& text, const Json& actual) {
  const Json& blocks = actual["blocks"];
  std::vector<std::string> lines;
  std::istringstream input(text);
  for (std::string line; std::getline(input, line);) lines.push_back(line);
  // `record = "listed"`: only what the case lists is rewritten; otherwise what it lacks is added.
  bool listedOnly = false;
  {
    std::vector<std::string> table;
    for (const auto& raw : lines) {
      const Line line = Parse(raw);
      if (line.kind == Line::Kind::Header) table = line.path;
      if (line.kind == Line::Kind::KeyValue && table == std::vector<std::string>{"expected"} &&
          line.path == std::vector<std::string>{"record"})
        listedOnly = raw.find("\"listed\"") != std::string::npos;
    }
  }

  std::vector<std::string> out;
  std::vector<std::string> table;  // the table the line is in
  bool dropping = false;           // inside a block's table that is no longer published
  bool sawExpected = false;
  bool listsBlocks = false;  // a case that lists no block compares none: it gets none either
  std::set<std::string> blocksKept;
  std::set<std::string> keys;  // the keys the table being read has listed
  // Where a table ends, what it lacks goes after its last line that is not blank.
  auto endTable = [&] {
    if (listedOnly || dropping) return;
    const Json* members = nullptr;
    if (table == std::vector<std::string>{"expected"}) members = &actual;
    if (table.size() == 3 && StartsWith(table, {"expected", "blocks"})) members = &blocks[table[2]];
    if (members == nullptr) return;
    size_t at = out.size();
    while (at > 0 && out[at - 1].find_first_not_of(" \t") == std::string::npos) --at;
    std::vector<std::string> added;
    for (const auto& [name, value] : members->items()) {
      if (name != "blocks" && keys.count(name) == 0) added.push_back(Key(name) + " = " + TomlValue(value));
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  };
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& raw = lines[n];
    const Line line = Parse(raw);
    if (line.kind == Line::Kind::Header) {
      endTable();
      table = line.path;
      keys.clear();
      dropping = false;
      if (table == std::vector<std::string>{"expected"}) {
        sawExpected = true;
      } else if (StartsWith(table, {"expected", "blocks"}) && table.size() == 3) {
        listsBlocks = true;
        dropping = !blocks.contains(table[2]);
        if (!dropping) blocksKept.insert(table[2]);
      }
      if (!dropping) out.push_back(raw);
      continue;
    }
    if (dropping) continue;
    if (line.kind != Line::Kind::KeyValue || !StartsWith(table, {"expected"})) {
      out.push_back(raw);
      continue;
    }
    std::vector<std::string> key = table;
    key.insert(key.end(), line.path.begin(), line.path.end());
    if (!line.complete) {
      // A value over several lines: rewritten on one, the lines it went on over left out.
      int depth = 0;
      for (const char c : raw.substr(raw.find('='))) depth += c == '[' ? 1 : c == ']' ? -1 : 0;
      while (depth > 0 && n + 1 < lines.size()) {
        for (const char c : lines[++n]) depth += c == '[' ? 1 : c == ']' ? -1 : 0;
      }
    }
    if (key == std::vector<std::string>{"expected", "record"}) {
      out.push_back(raw);
      continue;
    }
    const Json* value = nullptr;
    if (key.size() == 2 && actual.contains(key[1]) && key[1] != "blocks") {
      value = &actual[key[1]];
    } else if (key.size() == 4 && key[1] == "blocks" && blocks.contains(key[2]) &&
               blocks[key[2]].contains(key[3])) {
      value = &blocks[key[2]][key[3]];
    }
    if (value == nullptr) continue;  // a member or field there is no more
    keys.insert(line.path.back());
    std::string keyText;
    for (const auto& part : line.path) keyText += (keyText.empty() ? "" : ".") + Key(part);
    out.push_back(line.indent + keyText + " = " + TomlValue(*value) + line.rest);
  }
  endTable();
  std::string result;
  for (const auto& line : out) result += line + "\n";
  if (!sawExpected) result += "\n[expected]\n" + Members(actual);
  if (sawExpected && (!listsBlocks || listedOnly)) return result;
  for (const auto& [name, fields] : blocks.items()) {
    if (blocksKept.count(name) == 0) result += BlockTable(name, fields);
  }
  return result;
}

std::string NewCaseText(const std::string& comment, const CaseInputs& inputs, const Json& actual) {
  std::string text = "# " + comment + "\n[inputs]\n";
  const PlatformOptions& options = inputs.options;
  if (!options.platformFile.empty()) text += "platform = " + Quoted(options.platformFile) + "\n";
  if (!options.setupFile.empty()) text += "setup = " + Quoted(options.setupFile) + "\n";
  auto list = [](const std::vector<std::string>& values) {
    std::string joined;
    for (const auto& value : values) joined += (joined.empty() ? "" : ", ") + Quoted(value);
    return "[" + joined + "]";
  };
  if (!options.setBytes.empty()) text += "set = " + list(options.setBytes) + "\n";
  if (!options.defines.empty()) text += "define = " + list(options.defines) + "\n";
  if (!inputs.tpm.empty()) text += "tpm = " + Quoted(inputs.tpm) + "\n";
  if (!inputs.engine.empty()) text += "engine = " + Quoted(inputs.engine) + "\n";
  return text + WholeExpected(actual);
}

}  // namespace peisim
