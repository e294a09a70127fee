// Labels: text in a rectangle. A label takes no touches unless told to.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/View.h"

namespace platform {

class Label : public View {
 public:
  static Class staticClass();  // "UILabel"
  static std::shared_ptr<Label> make(Rect frame = {});

  // User interaction off.
  explicit Label(Class isa);

  const std::string& text() const { return text_; }
  void setText(std::string text);
  // Points; 17 unless set. A size that is not positive is ignored.
  double fontSize() const { return fontSize_; }
  void setFontSize(double size);
  Color textColor() const { return textColor_; }
  void setTextColor(Color color);
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment);
  // 1 unless set; 0 for as many as fit.
  int numberOfLines() const { return numberOfLines_; }
  void setNumberOfLines(int lines);

  // The text's size, wrapped within size.width when it takes several lines.
  Size sizeThatFits(Size size) const override;
  // The text, clipped to the bounds.
  void draw(Canvas& canvas) override;

  std::string description() const override;

 private:
  std::string text_;
  double fontSize_ = 17;
  Color textColor_ = Color::blackColor();
  TextAlignment alignment_ = TextAlignment::left;
  int numberOfLines_ = 1;
};

}  // namespace platform
