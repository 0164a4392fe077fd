// The text form in which the editor shows and takes a page's blocks, one
// block a paragraph:
//   # Overskrift               a heading
//   ![Beskrivelse](assets/x)   an image
//   [Tekst](side.html)         a link (to a page or an http(s) address)
//   anything else              a paragraph; lines that follow each other
//                              are one paragraph, an empty line ends it
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillo/site.h"

namespace kelbrin::editor {

std::string BlocksText(const std::vector<quillo::Block>& blocks);
std::vector<quillo::Block> ParseBlocksText(std::string_view text);

}  // namespace kelbrin::editor
