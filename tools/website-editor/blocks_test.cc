/*
 * Checks ParseBlocksText on one sample holding every kind of line, then checks that BlocksText
 * output parses back to the same types, texts and hrefs.
 */
#include "website-editor/blocks.h"

#include <gtest/gtest.h>

namespace kelbrin::editor {
namespace {

TEST(BlocksText, ReadsEachKindOfBlock) {
  // The trailing "\r" is expected to be trimmed away. The image and link lines close the open
  // paragraph without a blank line before them.
  auto blocks = ParseBlocksText(
      "# Velkommen\r\n\r\nFørste linje\nanden linje\n![Huset](assets/hus.jpg)\n"
      "[Om os](om.html)\n\n\n[Kort]( https://example.org/kort )\nSlut\n#ikke en overskrift\n\n"
      "[a](b](c)\n");
  // Seven blocks: "#ikke en overskrift" joins the "Slut" paragraph, and "[a](b](c)" is a paragraph
  // of its own.
  ASSERT_EQ(blocks.size(), 7u);
  EXPECT_EQ(blocks[0].type, "heading");
  EXPECT_EQ(blocks[0].text, "Velkommen");
  EXPECT_EQ(blocks[1].type, "paragraph");
  EXPECT_EQ(blocks[1].text, "Første linje anden linje");
  EXPECT_EQ(blocks[2].type, "image");
  EXPECT_EQ(blocks[2].src, "assets/hus.jpg");
  EXPECT_EQ(blocks[2].alt, "Huset");
  EXPECT_EQ(blocks[3].type, "link");
  EXPECT_EQ(blocks[3].href, "om.html");
  EXPECT_EQ(blocks[4].href, "https://example.org/kort");
  EXPECT_EQ(blocks[5].type, "paragraph");
  EXPECT_EQ(blocks[5].text, "Slut #ikke en overskrift") << "a heading needs its blank";
  EXPECT_EQ(blocks[6].text, "[a](b](c)") << "ambiguous brackets stay text";
  // The text form reads back to the same blocks.
  auto again = ParseBlocksText(BlocksText(blocks));
  ASSERT_EQ(again.size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(again[i].type, blocks[i].type);
    EXPECT_EQ(again[i].text, blocks[i].text);
    EXPECT_EQ(again[i].href, blocks[i].href);
  }
  // Whitespace-only lines close nothing, so no block comes out.
  EXPECT_TRUE(ParseBlocksText(" \n\n").empty());
}

}  // namespace
}  // namespace kelbrin::editor
