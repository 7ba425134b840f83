/*
 * Turns a finished map into two documents, a self-contained HTML page and a CSV table, both
 * returned as strings for the caller to write. For the page, the C++ code writes the frame, the
 * legend and the waits bar and embeds the map as JSON; the script in kScript then draws the grid,
 * the details panel and the filters from it in the browser. The key names and array orders of that
 * JSON are therefore a contract between ExplainHtml and kScript, as the element ids are between
 * the HTML, the script and kStyle. Text is escaped for the place it lands in: Escape for HTML,
 * ScriptJson for the embedded JSON, CsvField for the table.
 */
#include "ExplainPage.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Version.h"
#include "reports/PolicyLayout.h"

namespace peisim {

namespace {

// Colours told apart with any colour vision (the Okabe-Ito set without its black), and apart from the
// grey of offsets that drive nothing. More blocks than colours take the colours again with a pattern.
constexpr const char* kPalette[] = {"#E69F00", "#56B4E9", "#009E73", "#F0E442",
                                    "#0072B2", "#D55E00", "#CC79A7"};
// A CSS background per round of the palette: plain, then white bars, then a white dot.
constexpr const char* kPatterns[] = {
    "{}",
    "repeating-linear-gradient(90deg, {} 0 3px, #fff 3px 5px)",
    "radial-gradient(circle, #fff 0 2px, {} 2.5px)",
};
// Several blocks: black and white hatching, not a colour alone.
constexpr const char* kSeveralBlocksBackground = "repeating-linear-gradient(45deg, #000 0 2px, #fff 2px 4px)";
// Plain colours without patterns, because each serves both as a CSS background and as an SVG fill,
// and a fill takes no CSS gradient. From the sixth wait on the colours repeat.
constexpr const char* kWaitColours[] = {"#56B4E9", "#E69F00", "#009E73", "#CC79A7", "#F0E442"};

// Both kinds of quote are replaced too, so the result also fits inside an attribute value. Working
// character by character keeps the "&" of an entity just written from being escaped again: "<a&b>"
// becomes "&lt;a&amp;b&gt;".
std::string Escape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// JSON that can sit inside a script element: no "</script>" can close it early.
std::string ScriptJson(const Json& json) {
  std::string text = json.dump();
  std::string safe;
  safe.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return safe;
}

// The blocks of the map in layout order (boot-wide facts last), each with its colour.
std::vector<std::pair<std::string, std::string>> BlockColours(const std::vector<OffsetExplanation>& offsets) {
  // Collects the distinct blocks in the order the offsets first mention them. Blocks the layout
  // does not list keep that order at the end.
  std::vector<std::string> found;
  for (const auto& explanation : offsets) {
    for (const auto& driven : explanation.driven) {
      const std::string block = SplitDrivenName(driven.name).first;
      if (std::find(found.begin(), found.end(), block) == found.end()) found.push_back(block);
    }
  }
  std::vector<std::string> ordered;
  for (const auto& spec : sim::PolicyBlockSpecs()) {
    if (std::find(found.begin(), found.end(), spec.name) != found.end()) ordered.push_back(spec.name);
  }
  for (const auto& block : found) {
    if (std::find(ordered.begin(), ordered.end(), block) == ordered.end()) ordered.push_back(block);
  }
  std::vector<std::pair<std::string, std::string>> colours;
  // The index picks the colour by remainder and the pattern by quotient. With seven colours, block
  // 0 is plain orange, block 7 orange with bars and block 14 orange with a dot; block 21 is plain
  // orange again, so 21 blocks can be told apart. fmt::runtime is needed because the format is
  // chosen at run time, which also means a pattern may hold no braces besides its "{}".
  for (size_t i = 0; i < ordered.size(); ++i)
    colours.emplace_back(
        ordered[i], fmt::format(fmt::runtime(kPatterns[(i / std::size(kPalette)) % std::size(kPatterns)]),
                                kPalette[i % std::size(kPalette)]));
  return colours;
}

// The baseline boot's waits: one lane per nesting depth, a rectangle per wait (waits closer together
// than a thousandth of the boot merge, so that thousands of short polls stay a handful of shapes).
std::string WaitsBar(const sim::BootResult& boot) {
  struct Span {
    uint64_t beginNs, endNs;
    std::string name;
  };
  std::vector<Span> spans;
  for (const auto& event : boot.Events()) {
    // A Span event holds its start in timeNs and its length in value: 100 and 40 make a wait from
    // 100 to 140. Such events come from a traced boot, which is why the caller boots once more
    // with tracing on.
    if (event.kind == sim::TraceKind::Span)
      spans.push_back({event.timeNs, event.timeNs + event.value, event.detail});
  }
  const auto& waits = boot.machine->Waits();
  std::map<std::string, std::string> colours;
  // Keyed by name, so the shapes in the bar and the rows of the table below it get the same
  // colour.
  for (size_t i = 0; i < waits.size(); ++i)
    colours[waits[i].name] = kWaitColours[i % std::size(kWaitColours)];
  // Of two waits that begin together the longer comes first. The nesting below relies on this: an
  // enclosing wait has to be on the stack before those inside it.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.beginNs != b.beginNs ? a.beginNs < b.beginNs : a.endNs > b.endNs;
  });
  // At least 1, since the positions below are divided by it.
  const uint64_t totalNs = std::max<uint64_t>(boot.virtualTimeNs, 1);
  // A boot of 5,000,000 ns merges across gaps of up to 5,000 ns. Below 1,000 ns the quotient is 0,
  // and only waits that touch or overlap merge.
  const uint64_t mergeNs = totalNs / 1000;
  struct Shape {
    uint64_t beginNs, endNs;
    std::string name;
    size_t depth, count;
  };
  std::vector<Shape> shapes;
  std::vector<uint64_t> open;  // ends of the enclosing waits
  size_t depth = 0;
  // Waits come in order of their start, so one on the stack that ends before the current one does
  // cannot enclose it and is popped. What remains are the enclosing waits, and their number is the
  // lane. For 0-100, 10-40 and 50-90, the third pops the second, stays inside the first and shares
  // lane 1 with the second.
  for (const auto& span : spans) {
    while (!open.empty() && open.back() < span.endNs) open.pop_back();
    depth = std::max(depth, open.size() + 1);
    bool merged = false;
    // Searches backwards for the latest shape with the same lane and name. The `break` ends the
    // search there whether or not it merged, because older shapes lie further away still.
    for (auto it = shapes.rbegin(); it != shapes.rend(); ++it) {
      if (it->depth != open.size() || it->name != span.name) continue;
      // With mergeNs at 5,000 and a shape ending at 20,000, a wait that begins at 24,000 joins it
      // and one at 26,000 starts a new shape.
      if (span.beginNs <= it->endNs + mergeNs) {
        it->endNs = std::max(it->endNs, span.endNs);
        ++it->count;
        merged = true;
      }
      break;
    }
    if (!merged) shapes.push_back({span.beginNs, span.endNs, span.name, open.size(), 1});
    // Pushed even when merged into an earlier shape: the waits nested in this one still need its
    // end to find their lane.
    open.push_back(span.endNs);
  }
  constexpr int kLane = 18;
  // The whole boot spans 1000 units of width, which preserveAspectRatio="none" stretches to the
  // page, while the height stays 18 per lane. A boot without waits still gets one empty lane.
  std::string svg = fmt::format(
      "<svg id=\"waits-bar\" viewBox=\"0 0 1000 {}\" preserveAspectRatio=\"none\" width=\"100%\" "
      "height=\"{}\">"
      "<rect x=\"0\" y=\"0\" width=\"1000\" height=\"{}\" fill=\"#f4f4f4\"/>",
      std::max<size_t>(depth, 1) * kLane, std::max<size_t>(depth, 1) * kLane,
      std::max<size_t>(depth, 1) * kLane);
  for (const auto& shape : shapes) {
    // In a boot of 2,000,000 ns, a wait that begins at 500,000 and lasts 100,000 is drawn at x =
    // 250 with width 50.
    const double x = 1000.0 * static_cast<double>(shape.beginNs) / static_cast<double>(totalNs);
    // The minimum of half a unit keeps very short waits visible.
    const double width = std::max(
        0.5, 1000.0 * static_cast<double>(shape.endNs - shape.beginNs) / static_cast<double>(totalNs));
    // One unit is left free above and below each shape, so lane 1 is drawn from 19 to 35. The
    // title shows on hover; for a merged shape its duration runs from the first start to the last
    // end, gaps included.
    svg += fmt::format(
        "<rect class=\"wait\" x=\"{:.3f}\" y=\"{}\" width=\"{:.3f}\" height=\"{}\" fill=\"{}\"><title>{} at "
        "{:.3f} us, "
        "{:.3f} us{}</title></rect>",
        x, shape.depth * kLane + 1, width, kLane - 2, colours[shape.name], Escape(shape.name),
        shape.beginNs / 1000.0, (shape.endNs - shape.beginNs) / 1000.0,
        shape.count > 1 ? fmt::format(" ({} waits)", shape.count) : std::string());
  }
  svg +=
      "</svg>\n<table class=\"waits\"><tr><th></th><th>wait</th><th>count</th><th>total us</th>"
      "<th>exclusive us</th></tr>\n";
  // The figures come from the machine's own totals and not from the shapes, so merging does not
  // affect them.
  for (const auto& wait : waits) {
    svg += fmt::format(
        "<tr><td><span class=\"swatch\" "
        "style=\"background:{}\"></span></td><td>{}</td><td>{}</td><td>{:.3f}</td>"
        "<td>{:.3f}</td></tr>\n",
        colours[wait.name], Escape(wait.name), wait.count, wait.totalNs / 1000.0, wait.exclusiveNs / 1000.0);
  }
  svg += fmt::format("<tr><td></td><td>any wait</td><td></td><td>{:.3f}</td><td>{:.3f}</td></tr></table>\n",
                     boot.machine->WaitUnionNs() / 1000.0, boot.machine->WaitUnionNs() / 1000.0);
  svg += fmt::format(
      "<p class=\"note\">The boot: {:.3f} us of virtual time; a lane per nesting depth (a poll runs "
      "delays, the first delay measures the TSC).</p>\n",
      boot.virtualTimeNs / 1000.0);
  return svg;
}

// Inserted as an argument of fmt::format and not as part of the format string, so its braces stay
// single. The 64 columns of #grid, beside the one for row labels, have to agree with
// data["columns"] in ExplainHtml, or the rows would break at the wrong cells.
constexpr const char* kStyle = R"css(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #111; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
.note { color: #555; margin: .2em 0 .8em; }
#layout { display: grid; grid-template-columns: max-content minmax(16em, 1fr); gap: 1.5em; align-items: start; }
@media (max-width: 1100px) { #layout { grid-template-columns: 1fr; } }
#grid { display: grid; grid-template-columns: 5em repeat(64, 12px); gap: 1px; font: 11px monospace; }
#grid .row { line-height: 12px; color: #666; text-align: right; padding-right: .5em; }
#grid .column { line-height: 12px; color: #666; text-align: center; font-size: 10px; }
#grid .columns { line-height: 12px; color: #666; border-left: 1px solid #999; padding-left: 2px; }
#grid .corner { line-height: 12px; color: #666; text-align: right; padding-right: .5em; }
.cell { width: 12px; height: 12px; background: #e4e4e4; cursor: pointer; box-sizing: border-box; }
.cell.drives { outline: none; }
.cell.dim { opacity: .15; }
.cell.selected { border: 2px solid #000; }
#details { position: sticky; top: 1em; max-height: calc(100vh - 2em); overflow: auto; max-width: 44em; }
#details table, table.waits { border-collapse: collapse; font-size: 13px; }
#details td, #details th, table.waits td, table.waits th { padding: 2px 6px; text-align: left; border-bottom: 1px solid #eee; }
#details td.value { font-family: monospace; }
/* Beside the grid the panel is narrow: each field is a name over its values, each value after its probe. */
#details-fields { display: block; }
#details-fields tr.head { display: none; }
#details-fields tr.driven { display: flex; flex-wrap: wrap; gap: 0 .9em; padding: 3px 0; border-bottom: 1px solid #eee; }
#details-fields tr.driven td { border: 0; padding: 0; }
#details-fields tr.driven td.name { flex-basis: 100%; }
#details-fields td.value::before { content: attr(data-probe) ": "; color: #777; font-family: system-ui, sans-serif; }
.swatch { display: inline-block; width: 12px; height: 12px; vertical-align: middle; margin-right: 4px; }
#legend { display: flex; flex-wrap: wrap; gap: .3em 1.2em; font-size: 13px; }
#legend span.entry { white-space: nowrap; }
#filters { margin: .8em 0; display: flex; gap: 1em; align-items: center; }
#waits { margin-top: 1.5em; max-width: 60em; }
)css";

// Draws a cell for each offset below setupSize; one without an entry in data.offsets stays grey.
// Hovering shows an offset, and leaving the cell returns to the selected one, or to the hint when
// there is none. Names and values are set through textContent, so they are not read as markup.
// With both filters in use, one and the same field has to match block and text, not two different
// fields of an offset. While a filter is active, offsets that drive nothing are dimmed too.
constexpr const char* kScript = R"js(
(function () {
  const data = JSON.parse(document.getElementById('map-data').textContent);
  const grid = document.getElementById('grid');
  const details = document.getElementById('details');
  const blockFilter = document.getElementById('block-filter');
  const fieldFilter = document.getElementById('field-filter');
  const matchCount = document.getElementById('match-count');
  const hex = (n, digits) => '0x' + n.toString(16).padStart(digits, '0');
  const cells = [];
  let selected = null;

  for (const [block, colour] of data.blocks) {
    const option = document.createElement('option');
    option.value = block;
    option.textContent = block;
    blockFilter.appendChild(option);
  }
  const colourOf = Object.fromEntries(data.blocks);

  // Column labels: the offset within a row (+0x00, +0x10, ... over sixteen columns, then each column's
  // last hexadecimal digit).
  const addLabel = (className, content, title) => {
    const element = text('div', content, className);
    if (title) element.title = title;
    grid.appendChild(element);
    return element;
  };
  addLabel('corner', '+');
  for (let column = 0; column < data.columns; column += 16) {
    addLabel('columns', '+' + hex(column, 2), '').style.gridColumn = 'span 16';
  }
  addLabel('corner', '');
  for (let column = 0; column < data.columns; ++column) {
    addLabel('column', (column % 16).toString(16), 'row offset + ' + hex(column, 2));
  }

  for (let offset = 0; offset < data.setupSize; ++offset) {
    if (offset % data.columns === 0) {
      const label = document.createElement('div');
      label.className = 'row';
      label.textContent = hex(offset, 3);
      grid.appendChild(label);
    }
    const cell = document.createElement('div');
    cell.className = 'cell';
    cell.dataset.offset = String(offset);
    const entry = data.offsets[offset];
    if (entry) {
      const blocks = [...new Set(entry.drives.map(d => d[0]))];
      cell.classList.add('drives');
      cell.dataset.blocks = blocks.join(' ');
      cell.style.background = blocks.length === 1 ? colourOf[blocks[0]] : data.severalBackground;
      cell.title = hex(offset, 3) + ': ' + entry.drives.map(d => d[0] + '.' + d[1]).join(', ');
    } else {
      cell.title = hex(offset, 3) + ': drives nothing';
    }
    cell.addEventListener('mouseenter', () => show(offset));
    cell.addEventListener('mouseleave', () => show(selected));
    cell.addEventListener('click', () => select(offset));
    grid.appendChild(cell);
    cells.push(cell);
  }

  function text(tag, content, className) {
    const element = document.createElement(tag);
    element.textContent = content;
    if (className) element.className = className;
    return element;
  }

  function show(offset) {
    details.replaceChildren();
    if (offset === null) {
      details.appendChild(text('p', 'Hover over or click an offset to see the fields it drives.', 'note'));
      return;
    }
    const entry = data.offsets[offset];
    const heading = text('h2', 'Setup ' + hex(offset, 3));
    heading.id = 'details-offset';
    details.appendChild(heading);
    if (!entry) {
      details.appendChild(text('p', 'baseline byte ' + hex(data.baselines[offset] || 0, 2) + ': drives nothing'));
      return;
    }
    details.appendChild(text('p', 'baseline byte ' + entry.baseline + ': drives ' + entry.drives.length));
    const table = document.createElement('table');
    table.id = 'details-fields';
    const head = document.createElement('tr');
    head.className = 'head';
    for (const title of ['field', 'baseline', ...data.probes]) head.appendChild(text('th', title));
    table.appendChild(head);
    for (const [block, field, baseline, probes] of entry.drives) {
      const row = document.createElement('tr');
      row.className = 'driven';
      const name = text('td', '', 'name');
      const swatch = text('span', '', 'swatch');
      swatch.style.background = colourOf[block];
      name.append(swatch, (block === 'boot' ? '' : block + '.') + field);
      row.appendChild(name);
      const value = (content, probe) => {
        const cell = text('td', content, 'value');
        cell.dataset.probe = probe;
        row.appendChild(cell);
      };
      value(baseline, 'baseline');
      probes.forEach((content, index) => value(content, data.probes[index]));
      table.appendChild(row);
    }
    details.appendChild(table);
  }

  function select(offset) {
    if (selected !== null) cells[selected].classList.remove('selected');
    selected = offset;
    cells[offset].classList.add('selected');
    show(offset);
  }

  function applyFilter() {
    const block = blockFilter.value;
    const field = fieldFilter.value.trim().toLowerCase();
    let matches = 0;
    for (let offset = 0; offset < cells.length; ++offset) {
      const entry = data.offsets[offset];
      let match = !block && !field;
      if (entry && !match) {
        match = entry.drives.some(d => (!block || d[0] === block) &&
                                       (!field || (d[0] + '.' + d[1]).toLowerCase().includes(field)));
      }
      cells[offset].classList.toggle('dim', !match);
      if (match && entry) ++matches;
    }
    matchCount.textContent = (block || field) ? matches + ' offsets match' : '';
  }
  blockFilter.addEventListener('change', applyFilter);
  fieldFilter.addEventListener('input', applyFilter);
  show(null);
})();
)js";

}  // namespace

std::string ExplainHtml(const MapPage& page) {
  const auto colours = BlockColours(page.offsets);
  Json data = Json::object();
  data["setupSize"] = page.setupSize;
  // Has to equal the number of cell columns in kStyle. The script starts a new labelled row at
  // each multiple of it.
  data["columns"] = 64;
  data["severalBackground"] = kSeveralBlocksBackground;
  // An array of pairs rather than an object, so the layout order carries over to the block filter.
  data["blocks"] = Json::array();
  for (const auto& [block, colour] : colours) data["blocks"].push_back({block, colour});
  data["probes"] = Json::array();
  // The labels for the probe values. Each driven field below carries only its texts, matched to
  // these labels by position.
  for (uint8_t value : kProbeValues) data["probes"].push_back(fmt::format("{:#04x}", value));
  // Both objects are sparse and keyed by the offset in decimal, because the script looks them up
  // with a number, which JavaScript turns into decimal text: offset 0x1a is found under "26".
  data["offsets"] = Json::object();
  data["baselines"] = Json::object();
  size_t driving = 0;
  for (const auto& explanation : page.offsets) {
    // Zero bytes are left out, as the script takes a missing entry for 0. This comes before the
    // `continue` because the details panel uses it for offsets that drive nothing.
    if (explanation.baselineByte != 0)
      data["baselines"][std::to_string(explanation.offset)] = explanation.baselineByte;
    if (explanation.driven.empty()) continue;
    ++driving;
    Json drives = Json::array();
    for (const auto& driven : explanation.driven) {
      const auto [block, field] = SplitDrivenName(driven.name);
      Json probes = Json::array();
      for (const auto& [value, text] : driven.probes) probes.push_back(text);
      // The script unpacks this by position, as block, field, baseline, probes, and its filter
      // reads the first two as d[0] and d[1]. A change of order has to be made in both places.
      drives.push_back({block, field, driven.baselineValue, std::move(probes)});
    }
    data["offsets"][std::to_string(explanation.offset)] = {{"baseline", Hex(explanation.baselineByte)},
                                                           {"drives", std::move(drives)}};
  }

  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Nothing is fetched: the page is all here, and the policy says so to the browser too.
  html +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'; img-src data:\">\n";
  html += fmt::format("<title>Setup map: {}</title>\n<style>{}</style>\n</head>\n<body>\n",
                      Escape(page.platform), kStyle);
  html += fmt::format("<h1>Setup map: {}</h1>\n", Escape(page.platform));
  html += fmt::format(
      "<p class=\"note\" id=\"summary\">{} of {} Setup offsets drive something. Each cell is one offset, 64 "
      "to a "
      "row, coloured by the block it drives (hatched: several blocks; grey: nothing). Written by {}.</p>\n",
      driving, page.setupSize, Escape(VersionLine()));
  html += "<div id=\"legend\">";
  // The colour goes in unescaped because it is built from the constants above; the block name
  // comes from the map and is escaped.
  for (const auto& [block, colour] : colours) {
    html +=
        fmt::format("<span class=\"entry\"><span class=\"swatch\" style=\"background:{}\"></span>{}</span>",
                    colour, Escape(block));
  }
  html += fmt::format(
      "<span class=\"entry\"><span class=\"swatch\" style=\"background:{}\"></span>several</span>"
      "</div>\n",
      kSeveralBlocksBackground);
  html +=
      "<div id=\"filters\"><label>Block <select id=\"block-filter\"><option value=\"\">all blocks</option>"
      "</select></label><label>Field <input id=\"field-filter\" type=\"search\" placeholder=\"name "
      "contains\">"
      "</label><span id=\"match-count\"></span></div>\n";
  html += "<div id=\"layout\"><div id=\"grid\"></div><div id=\"details\"></div></div>\n";
  // Without a boot the page leaves this section out, and the script does not look for it.
  if (page.waitsBoot != nullptr) {
    html +=
        "<div id=\"waits\"><h2>Waits of the baseline boot</h2>\n" + WaitsBar(*page.waitsBoot) + "</div>\n";
  }
  // Has to stand before the script, which runs as soon as the browser reaches it and looks this
  // element up at once. The JSON type keeps the browser from executing the data.
  html += "<script type=\"application/json\" id=\"map-data\">" + ScriptJson(data) + "</script>\n";
  html += fmt::format("<script>{}</script>\n</body>\n</html>\n", kScript);
  return html;
}

namespace {

// Quotes only where a comma, a quote or a line break calls for it, and doubles the quotes inside:
// a,"b" becomes "a,""b""". Other text is returned unchanged.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

// One row per offset and driven field, so an offset that drives three fields takes three rows with
// the same first two columns. Rows end in CR LF, as is usual for CSV.
std::string ExplainCsv(const std::vector<OffsetExplanation>& offsets) {
  std::string csv = "offset,baseline_byte,block,field,baseline";
  for (uint8_t value : kProbeValues) csv += fmt::format(",{:#04x}", value);
  csv += "\r\n";
  for (const auto& explanation : offsets) {
    const std::string prefix = fmt::format("{:#05x},{:#04x}", explanation.offset, explanation.baselineByte);
    if (explanation.driven.empty()) {
      // An offset that drives nothing still gets a row, with the other columns empty. One comma in
      // the prefix, three here and one per probe value make ten, the same as in the header, so the
      // row has the same eleven columns.
      csv += prefix + ",,," + std::string(std::size(kProbeValues), ',') + "\r\n";
      continue;
    }
    for (const auto& driven : explanation.driven) {
      const auto [block, field] = SplitDrivenName(driven.name);
      csv += prefix + "," + CsvField(block) + "," + CsvField(field) + "," + CsvField(driven.baselineValue);
      // The probes need no labels: Explain stores them in the order of kProbeValues, which the
      // header follows as well.
      for (const auto& [value, text] : driven.probes) csv += "," + CsvField(text);
      csv += "\r\n";
    }
  }
  return csv;
}

}  // namespace peisim
