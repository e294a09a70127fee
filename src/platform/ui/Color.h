// Colours of the UI stand-in: red, green, blue and alpha, each from 0 to 1, not premultiplied.
#pragma once

#include <cstdint>

namespace platform {

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 0;

  static Color colorWithRed(double r, double g, double b, double a) { return {r, g, b, a}; }
  static Color colorWithWhite(double white, double a) { return {white, white, white, a}; }
  static Color clearColor() { return {0, 0, 0, 0}; }
  static Color whiteColor() { return {1, 1, 1, 1}; }
  static Color blackColor() { return {0, 0, 0, 1}; }
  static Color darkTextColor() { return {0, 0, 0, 1}; }
  static Color lightGrayColor() { return {2.0 / 3, 2.0 / 3, 2.0 / 3, 1}; }
  static Color grayColor() { return {0.5, 0.5, 0.5, 1}; }
  static Color redColor() { return {1, 0, 0, 1}; }
  static Color greenColor() { return {0, 1, 0, 1}; }
  static Color blueColor() { return {0, 0, 1, 1}; }
  // The tint a control takes when it is given none.
  static Color systemBlueColor() { return {0, 122.0 / 255, 1, 1}; }

  Color withAlpha(double a) const { return {red, green, blue, a}; }
  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform
