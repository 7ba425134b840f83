// The Setup map of explain as a picture and as a table: one self-contained HTML page (no network, no
// external scripts or styles) with every offset as a cell coloured by the block it drives, its fields on
// hover or click, a filter by block and field, and the baseline boot's waits as a bar; and CSV for
// spreadsheets.
#pragma once

#include <string>
#include <vector>

#include "Explain.h"
#include "boot/Boot.h"

namespace peisim {

struct MapPage {
  std::string platform;                        // the platform's name
  uint32_t setupSize = 0;                      // offsets of the Setup variable: the grid's cells
  std::vector<OffsetExplanation> offsets;      // in offset order
  const sim::BootResult* waitsBoot = nullptr;  // a traced boot of the baseline, for the waits bar
};

std::string ExplainHtml(const MapPage& page);

// One row per offset and field it drives (an offset that drives nothing has one row with no field):
// offset, baseline_byte, block, field, baseline, then the field's value at every probe.
std::string ExplainCsv(const std::vector<OffsetExplanation>& offsets);

}  // namespace peisim
