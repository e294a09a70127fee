// The screen: its bounds in points and its scale (pixels per point). There is one screen, the main
// screen; every window belongs to it. It starts at 375 × 667 points at scale 2 and can be set (by
// the demo and by tests). Readable and settable from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "platform/ui/Geometry.h"
#include "platform/ui/UIObject.h"

namespace platform {

class Screen : public UIObject {
 public:
  static constexpr Size kDefaultSize{375, 667};
  static constexpr double kDefaultScale = 2;

  static Class staticClass();  // "UIScreen"
  static const std::shared_ptr<Screen>& mainScreen();

  explicit Screen(Class isa) : UIObject(isa) {}

  // Origin 0, 0 and the screen's size in points.
  Rect bounds() const;
  double scale() const;
  // A size whose sides are not positive, or a scale that is not, is ignored (logged).
  void setSize(Size size);
  void setScale(double scale);
  // Back to 375 × 667 at scale 2.
  void reset();

  std::string description() const override;

 private:
  mutable std::mutex mutex_;
  Size size_ = kDefaultSize;
  double scale_ = kDefaultScale;
};

}  // namespace platform
