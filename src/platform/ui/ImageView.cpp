#include "platform/ui/ImageView.h"

namespace platform {

Class ImageView::staticClass() {
  static const Class cls = registerUIClass("UIImageView", View::staticClass());
  return cls;
}

std::shared_ptr<ImageView> ImageView::make(Rect frame) {
  auto view = makeObject<ImageView>();
  view->setFrame(frame);
  return view;
}

ImageView::ImageView(Class isa) : View(isa) { userInteractionEnabled_ = false; }

void ImageView::setImage(Image image) {
  if (!requireMainThread("ImageView setImage")) return;
  image_ = std::move(image);
}

Size ImageView::sizeThatFits(Size) const {
  if (image_.isEmpty()) return {0, 0};
  const double scale = image_.scale > 0 ? image_.scale : 1;
  return {image_.width / scale, image_.height / scale};
}

void ImageView::draw(Canvas& canvas) {
  if (!image_.isEmpty()) canvas.drawImage(image_, bounds());
}

}  // namespace platform
