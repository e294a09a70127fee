// Text on the canvas: UTF-8 decoding, the font and glyph cache over FreeType, line layout and
// drawing. Layout works in points with the font's unhinted advances, so a text takes the same
// room at every scale and measureText agrees with drawText; glyphs are rendered per pixel size
// with light (vertical-only) hinting, which keeps their widths true to those advances.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/system/Log.h"
#include "platform/ui/Canvas.h"

namespace platform {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;
constexpr const char* defaultFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Without a font: every character takes this share of the font size, every line this much.
constexpr double fallbackAdvance = 0.6;
constexpr double fallbackLineHeight = 1.2;
// Text drawn larger than this many pixels is measured, not drawn (a glyph's bitmap grows with the
// square of its size).
constexpr double maxGlyphPixels = 1024;
// Faces kept set at one size each; further sizes share one face that is set for each use.
constexpr std::size_t maxFaces = 16;
// The glyph bitmaps kept, and the code points whose advances are kept; past these the caches
// start again.
constexpr std::size_t maxGlyphBytes = 32u << 20;
constexpr std::size_t maxEntries = 1u << 16;

// UTF-8 to code points; each maximal ill-formed part (a stray byte, a truncated sequence, an
// overlong form, a surrogate, a value past U+10FFFF) becomes one U+FFFD.
std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int length;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3, cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4, cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out.push_back(replacementCharacter);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < length; ++k, ++j) {
      auto b = static_cast<unsigned char>(j < n ? s[j] : 0);
      if (j >= n || b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    out.push_back(ok ? cp : replacementCharacter);
    i = j;
  }
  return out;
}

bool isLineBreak(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }
bool isSpace(char32_t c) { return c == ' ' || c == '\t'; }
// Control characters other than breaks and tabs take no room and show nothing.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

struct GlyphBitmap {
  int width = 0, rows = 0, left = 0, top = 0;
  std::vector<std::uint8_t> pixels;  // rows × width coverage bytes
};

// The process's font: one FreeType library, the font file in memory, faces per pixel size and
// the glyph bitmaps rendered from them. Created on first use and never destroyed (text may be
// measured until the process ends); every FreeType call happens under its mutex.
class FontCache {
 public:
  static FontCache& shared() {
    static FontCache* cache = new FontCache;
    return *cache;
  }

  bool available() const { return face_ != nullptr; }
  // The ascent and the baseline-to-baseline distance, in ems.
  double ascent() const { return ascent_; }
  double lineSpacing() const { return lineSpacing_; }

  // The advance of each code point, in ems.
  std::vector<double> advances(const std::u32string& text) {
    std::vector<double> out(text.size());
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < text.size(); ++i) {
      char32_t c = text[i];
      if (isLineBreak(c) || isControl(c)) continue;
      out[i] = entry(isSpace(c) ? U' ' : c).advance;
    }
    return out;
  }

  // The bitmaps of the code points at a size (in 1/64 pixel).
  std::vector<std::shared_ptr<const GlyphBitmap>> bitmaps(const std::u32string& text, long size64) {
    std::vector<std::shared_ptr<const GlyphBitmap>> out(text.size());
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = bitmap(text[i], size64);
    return out;
  }

 private:
  struct Entry {
    FT_UInt index = 0;
    double advance = 0;  // ems
  };

  FontCache() {
    const char* env = std::getenv("TALLOW_UI_FONT");
    std::string path = env && *env ? env : defaultFontPath;
    std::string why;
    std::ifstream in(path, std::ios::binary);
    if (in) data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (data_.empty()) {
      why = "cannot read the file";
    } else if (FT_Error e = FT_Init_FreeType(&library_)) {
      why = format("FreeType error %d", e);
      library_ = nullptr;
    } else if (FT_Face face = newFace(); !face) {
      why = "not a font FreeType reads";
    } else if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
      why = "not a scalable font";
      FT_Done_Face(face);
    } else {
      face_ = face;
      ascent_ = static_cast<double>(face->ascender) / face->units_per_EM;
      lineSpacing_ = static_cast<double>(face->height) / face->units_per_EM;
    }
    if (!face_) {
      NSLog("UI text: cannot load the font %s (%s); text is measured with a fixed advance and not drawn", path.c_str(),
            why.c_str());
      lineSpacing_ = fallbackLineHeight;
    }
  }

  FT_Face newFace() {
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library_, reinterpret_cast<const FT_Byte*>(data_.data()), static_cast<FT_Long>(data_.size()), 0,
                           &face))
      return nullptr;
    return face;
  }

  const Entry& entry(char32_t c) {
    auto it = entries_.find(c);
    if (it != entries_.end()) return it->second;
    // A text may hold any code point: past a bound the table starts again.
    if (entries_.size() >= maxEntries) entries_.clear();
    Entry e;
    e.index = FT_Get_Char_Index(face_, c);
    FT_Fixed units = 0;
    if (FT_Get_Advance(face_, e.index, FT_LOAD_NO_SCALE, &units) == 0)
      e.advance = static_cast<double>(units) / face_->units_per_EM;
    return entries_.emplace(c, e).first->second;
  }

  // A face set at the size: its own while there are few sizes, the shared spare one after.
  FT_Face faceAt(long size64) {
    auto it = faces_.find(size64);
    if (it != faces_.end()) return it->second;
    if (faces_.size() < maxFaces) {
      FT_Face face = newFace();
      if (!face) return nullptr;
      if (FT_Set_Char_Size(face, 0, size64, 72, 72)) {
        FT_Done_Face(face);
        return nullptr;
      }
      return faces_.emplace(size64, face).first->second;
    }
    if (!spare_) spare_ = newFace();
    if (!spare_ || FT_Set_Char_Size(spare_, 0, size64, 72, 72)) return nullptr;
    return spare_;
  }

  std::shared_ptr<const GlyphBitmap> bitmap(char32_t c, long size64) {
    if (isSpace(c) || isLineBreak(c) || isControl(c)) return nullptr;
    std::uint64_t key = (static_cast<std::uint64_t>(c) << 32) | static_cast<std::uint64_t>(size64);
    auto it = glyphs_.find(key);
    if (it != glyphs_.end()) return it->second;
    std::shared_ptr<const GlyphBitmap> made = render(entry(c).index, size64);
    std::size_t bytes = made ? made->pixels.size() + sizeof(GlyphBitmap) : sizeof(GlyphBitmap);
    if (glyphBytes_ + bytes > maxGlyphBytes) {
      glyphs_.clear();
      glyphBytes_ = 0;
    }
    glyphBytes_ += bytes;
    glyphs_.emplace(key, made);
    return made;
  }

  std::shared_ptr<const GlyphBitmap> render(FT_UInt index, long size64) {
    FT_Face face = faceAt(size64);
    if (!face || FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT)) return nullptr;
    const FT_Bitmap& bm = face->glyph->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.width == 0 || bm.rows == 0) return nullptr;
    auto glyph = std::make_shared<GlyphBitmap>();
    glyph->width = static_cast<int>(bm.width);
    glyph->rows = static_cast<int>(bm.rows);
    glyph->left = face->glyph->bitmap_left;
    glyph->top = face->glyph->bitmap_top;
    glyph->pixels.resize(static_cast<std::size_t>(glyph->width) * glyph->rows);
    for (int y = 0; y < glyph->rows; ++y) {
      const unsigned char* row = bm.pitch >= 0 ? bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch
                                               : bm.buffer + static_cast<std::ptrdiff_t>(glyph->rows - 1 - y) * -bm.pitch;
      std::copy(row, row + glyph->width, glyph->pixels.begin() + static_cast<std::ptrdiff_t>(y) * glyph->width);
    }
    return glyph;
  }

  std::mutex mutex_;
  std::string data_;
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;  // for advances (unscaled)
  FT_Face spare_ = nullptr;
  double ascent_ = 0, lineSpacing_ = 0;
  std::unordered_map<char32_t, Entry> entries_;
  std::map<long, FT_Face> faces_;
  std::unordered_map<std::uint64_t, std::shared_ptr<const GlyphBitmap>> glyphs_;
  std::size_t glyphBytes_ = 0;
};

bool validSize(double fontSize) { return fontSize > 0 && std::isfinite(fontSize); }

// A text decoded, with each code point's advance in points.
struct ShapedText {
  std::u32string text;
  std::vector<double> advance;
};

ShapedText shape(std::string_view utf8, double fontSize) {
  ShapedText s{decodeUtf8(utf8), {}};
  FontCache& fonts = FontCache::shared();
  if (fonts.available()) {
    s.advance = fonts.advances(s.text);
    for (double& a : s.advance) a *= fontSize;
  } else {
    s.advance.resize(s.text.size());
    for (std::size_t i = 0; i < s.text.size(); ++i)
      if (!isLineBreak(s.text[i]) && !isControl(s.text[i])) s.advance[i] = fallbackAdvance * fontSize;
  }
  return s;
}

struct Line {
  std::size_t begin, end;  // code points [begin, end)
  double width;            // without trailing spaces
};

// Lines at most maxWidth wide (0: unbounded), greedily: a line ends at the last space before the
// text overflows it, or mid-word when a word alone is wider; spaces where a line ends are
// dropped. A line break ends a line ("\r\n" is one). At most maxLines lines (0: all).
std::vector<Line> layoutLines(const ShapedText& s, double maxWidth, std::size_t maxLines) {
  std::vector<Line> lines;
  const std::u32string& t = s.text;
  std::size_t n = t.size(), pos = 0;
  constexpr double slack = 1e-9;
  auto full = [&] { return maxLines != 0 && lines.size() >= maxLines; };
  while (!full()) {
    std::size_t paraEnd = pos;
    while (paraEnd < n && !isLineBreak(t[paraEnd])) ++paraEnd;
    std::size_t i = pos;
    do {
      std::size_t lineStart = i;
      double width = 0, inked = 0;  // inked: up to the last character that is not a space
      std::size_t breakAt = 0;      // a line may end before the space run that starts here
      double breakWidth = 0;
      bool haveBreak = false, sawInk = false, overflow = false;
      for (; i < paraEnd; ++i) {
        if (isSpace(t[i])) {
          if (sawInk && (i == lineStart || !isSpace(t[i - 1]))) breakAt = i, breakWidth = inked, haveBreak = true;
          width += s.advance[i];
          continue;
        }
        if (maxWidth > 0 && i > lineStart && width + s.advance[i] > maxWidth + slack) {
          overflow = true;
          break;
        }
        width += s.advance[i];
        inked = width;
        sawInk = true;
      }
      if (overflow && haveBreak) {
        lines.push_back({lineStart, breakAt, breakWidth});
        i = breakAt;
      } else {
        lines.push_back({lineStart, i, inked});
      }
      if (overflow)
        while (i < paraEnd && isSpace(t[i])) ++i;
    } while (i < paraEnd && !full());
    if (paraEnd >= n) break;
    pos = paraEnd + ((t[paraEnd] == '\r' && paraEnd + 1 < n && t[paraEnd + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

}  // namespace

double lineHeight(double fontSize) {
  if (!validSize(fontSize)) return 0;
  return FontCache::shared().lineSpacing() * fontSize;
}

Size measureText(std::string_view utf8, double fontSize, double maxWidth) {
  if (utf8.empty() || !validSize(fontSize)) return {};
  ShapedText s = shape(utf8, fontSize);
  std::vector<Line> lines = layoutLines(s, maxWidth > 0 ? maxWidth : 0, 0);
  double width = 0;
  for (const Line& l : lines) width = std::max(width, l.width);
  return {width, lineHeight(fontSize) * static_cast<double>(lines.size())};
}

void Canvas::drawText(std::string_view utf8, const Rect& rect, const TextStyle& style) {
  if (utf8.empty() || !validSize(style.fontSize) || rect.isEmpty() || isClippedOut()) return;
  FontCache& fonts = FontCache::shared();
  double pixelSize = style.fontSize * image_.scale;
  if (!fonts.available() || !(pixelSize * 64 >= 1) || pixelSize > maxGlyphPixels) return;
  double lh = lineHeight(style.fontSize);
  std::size_t maxLines = style.numberOfLines > 0
                             ? static_cast<std::size_t>(style.numberOfLines)
                             : std::max<std::size_t>(1, static_cast<std::size_t>(std::min(rect.size.height / lh + 1e-6, 1e6)));
  ShapedText s = shape(utf8, style.fontSize);
  std::vector<Line> lines = layoutLines(s, rect.size.width, maxLines);

  // What is drawn: the visible lines' code points and where each one's pen starts (in points).
  std::u32string drawn;
  std::vector<Point> pens;
  double top = rect.midY() - lh * static_cast<double>(lines.size()) / 2;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const Line& line = lines[k];
    double x = rect.minX();
    if (style.alignment == TextAlignment::center) x += (rect.size.width - line.width) / 2;
    if (style.alignment == TextAlignment::right) x += rect.size.width - line.width;
    double baseline = top + lh * static_cast<double>(k) + fonts.ascent() * style.fontSize;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      drawn.push_back(s.text[i]);
      pens.push_back({x, baseline});
      x += s.advance[i];
    }
  }
  auto glyphs = fonts.bitmaps(drawn, std::lround(pixelSize * 64));

  save();
  clipToRect(rect);
  const State& st = states_.back();
  double sc = image_.scale;
  constexpr double far = 4.0 * maxPixels;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const GlyphBitmap* g = glyphs[i].get();
    if (!g) continue;
    double px = std::clamp(std::round((pens[i].x + st.dx) * sc), -far, far);
    double py = std::clamp(std::round((pens[i].y + st.dy) * sc), -far, far);
    blendMask(static_cast<int>(px) + g->left, static_cast<int>(py) - g->top, g->width, g->rows, g->pixels.data(), g->width,
              style.color);
  }
  restore();
}

}  // namespace platform
