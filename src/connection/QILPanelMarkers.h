// The two marker classes of the connection panel. QILGestureRecognizer is the panel's two-finger
// long press: a window that has one gets no second. QILWindow is a window class for the app's
// own overlay windows: windows of this class (or below it) never get the panel gesture. Neither
// adds behaviour to its base; the library itself makes no QILWindow.
#pragma once

#include <memory>

#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Window.h"

class QILGestureRecognizer : public platform::LongPressGestureRecognizer {
 public:
  static platform::Class staticClass();  // "QILGestureRecognizer", below "UILongPressGestureRecognizer"
  static std::shared_ptr<QILGestureRecognizer> make();

  explicit QILGestureRecognizer(platform::Class isa) : LongPressGestureRecognizer(isa) {}
};

class QILWindow : public platform::Window {
 public:
  static platform::Class staticClass();  // "QILWindow", below "UIWindow"
  // A hidden window with that frame, as Window::make.
  static std::shared_ptr<QILWindow> make(platform::Rect frame);

  explicit QILWindow(platform::Class isa) : Window(isa) {}
};
