#include "connection/QILPanelMarkers.h"

platform::Class QILGestureRecognizer::staticClass() {
  static const platform::Class cls =
      platform::registerUIClass("QILGestureRecognizer", platform::LongPressGestureRecognizer::staticClass());
  return cls;
}

std::shared_ptr<QILGestureRecognizer> QILGestureRecognizer::make() { return platform::makeObject<QILGestureRecognizer>(); }

platform::Class QILWindow::staticClass() {
  static const platform::Class cls = platform::registerUIClass("QILWindow", platform::Window::staticClass());
  return cls;
}

std::shared_ptr<QILWindow> QILWindow::make(platform::Rect frame) {
  auto window = platform::makeObject<QILWindow>();
  if (window) window->setFrame(frame);
  return window;
}
