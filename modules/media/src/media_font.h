// A 5 x 7 dot font for labels drawn on pictures: digits, capitals (small
// letters are drawn as capitals) and common punctuation.
#ifndef ORDALO_MODULES_MEDIA_MEDIA_FONT_H_
#define ORDALO_MODULES_MEDIA_MEDIA_FONT_H_

#include <cstdint>

namespace ordalo {
namespace media {

constexpr int kFontWidth = 5;
constexpr int kFontHeight = 7;

// The glyph of `ch`: kFontHeight rows, top first, each row's dots in its low
// kFontWidth bits (the highest of them leftmost). Characters the font lacks
// are drawn as '?'.
const uint8_t* FontGlyph(char ch);

}  // namespace media
}  // namespace ordalo

#endif  // ORDALO_MODULES_MEDIA_MEDIA_FONT_H_
