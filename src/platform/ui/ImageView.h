// Image views: an image scaled to fill the bounds. No touches unless told to.
#pragma once

#include <memory>

#include "platform/ui/Canvas.h"
#include "platform/ui/View.h"

namespace platform {

class ImageView : public View {
 public:
  static Class staticClass();  // "UIImageView"
  static std::shared_ptr<ImageView> make(Rect frame = {});

  explicit ImageView(Class isa);

  const Image& image() const { return image_; }
  void setImage(Image image);

  // The image's size in points (pixels over its scale).
  Size sizeThatFits(Size size) const override;
  void draw(Canvas& canvas) override;

 private:
  Image image_;
};

}  // namespace platform
