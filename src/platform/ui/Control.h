// Controls: views that send actions to targets for control events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/View.h"

namespace platform {

// Event masks, bit for bit the platform's.
using ControlEvents = std::uint64_t;
inline constexpr ControlEvents ControlEventTouchDown = 1u << 0;
inline constexpr ControlEvents ControlEventTouchUpInside = 1u << 6;
inline constexpr ControlEvents ControlEventValueChanged = 1u << 12;
inline constexpr ControlEvents ControlEventAllEvents = 0xFFFFFFFFu;

// States, as masks; normal is none of them.
using ControlState = std::uint64_t;
inline constexpr ControlState ControlStateNormal = 0;
inline constexpr ControlState ControlStateHighlighted = 1u << 0;
inline constexpr ControlState ControlStateDisabled = 1u << 1;
inline constexpr ControlState ControlStateSelected = 1u << 2;

class Control : public View {
 public:
  static Class staticClass();  // "UIControl"
  static std::shared_ptr<Control> make(Rect frame = {});

  explicit Control(Class isa) : View(isa) {}

  // Target-action: for every event of `events`, the selector is sent to the target with no
  // argument, with the control (an Id) when it takes one, or with the control and a null event
  // when it takes two (by the number of ':' in its name). The target is not kept alive; a target
  // that is gone is skipped. A pair added twice for the same events is kept once.
  void addTarget(const Id& target, Selector action, ControlEvents events);
  // Removes the pair for those events (a null action: every action of the target).
  void removeTarget(const Id& target, Selector action, ControlEvents events);
  // A C++ handler for the events; answers a token for removeHandler.
  using Handler = std::function<void(Control& sender)>;
  std::uint64_t addHandler(Handler handler, ControlEvents events);
  void removeHandler(std::uint64_t token);
  // Sends the actions of every entry whose events meet the mask, in the order they were added,
  // each once. Sent whether the control is enabled or not.
  void sendActionsForControlEvents(ControlEvents events);

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool isSelected() const { return selected_; }
  void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);
  // The mask of the three states above.
  ControlState state() const;

  // What a tap does (Window::simulateTap): touch down, then touch up inside. Switches toggle.
  // Nothing for a disabled control.
  virtual void tap();

  std::string description() const override;

 private:
  struct Entry {
    ControlEvents events;
    std::weak_ptr<ObjcObject> target;
    Selector action = nullptr;
    Handler handler;
    std::uint64_t token = 0;
  };
  std::vector<Entry> entries_;
  std::uint64_t nextToken_ = 1;
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
};

}  // namespace platform
