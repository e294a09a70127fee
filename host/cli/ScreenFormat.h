// What the screen verbs make of what an app sends about its screen and its controllers, and of
// the numbers people type for a tap: the size a PNG says it has, orientations by name, the
// "375 x 667" size texts of the device facts, tap positions, the controller tree as an indented
// listing and the device facts as a table. Whatever the app sends is shown with its control
// characters escaped (printable()).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/QILTypes.h"

namespace host {

// The width and height in a PNG's header (the IHDR chunk that must come first); none when the
// bytes are no PNG or give a size of 0 or past 2^31 - 1.
struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<PngSize> pngSize(QILByteView bytes);

// A device orientation number as a name: "Portrait", "PortraitUpsideDown", "LandscapeLeft",
// "LandscapeRight", "FaceUp", "FaceDown"; "Unknown" for any other number or text.
std::string orientationName(std::string_view number);

// A number people typed: plain decimal (an exponent allowed), finite; none for anything else
// (empty, "0x10", "inf", "nan", "1,5", trailing text).
std::optional<double> parseDecimal(std::string_view text);

// A size text of the device facts, "375 x 667": two positive finite numbers; none otherwise.
struct ScreenSize {
  double width = 0;
  double height = 0;
};
std::optional<ScreenSize> parseSizeText(std::string_view text);

// The point text the app reads for a tap: "{0.5, 0.25}", each number in its shortest exact form.
std::string relativePointText(double x, double y);

// The value of the device fact named `name` in an "info" list; none when there is no such row.
std::optional<std::string> deviceFact(const QILJson& list, std::string_view name);

// The device facts ("list" of {"name", "value", "tip"?}) as a table: names padded to one width,
// then the value; a row's tip on the line below it, indented under the value, dim when `colour`.
// Members that are no such rows are skipped. Every line ends with "\n".
std::string deviceFactsTable(const QILJson& list, bool colour);

// The "content" text of a hierarchy answer read as a tree of controllers: the root node, or
// why it cannot be read ("" content: the app has no controller to describe).
struct ControllerTree {
  QILJson root;       // an object when read
  std::string error;  // empty when read
};
ControllerTree readControllerTree(std::string_view content);

// The tree as an indented listing, one controller per line, two spaces per level: "*" for a
// visible one, the class name, the title in quotes, the kind ("Navigation", "TabBar",
// "PageView") in brackets, the address; a presented controller as "presented" under its
// presenter. Every line ends with "\n".
std::string controllerTreeText(const QILJson& root);

// The readable name of a controller's kind: "Navigation" (1), "TabBar" (2), "PageView" (3), ""
// otherwise.
std::string controllerKindName(const QILJson& kind);

}  // namespace host
