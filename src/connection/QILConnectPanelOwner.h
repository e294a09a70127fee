// What the connection panel needs of its owner, the organizer: the panel lives in the
// connection layer, below the organizer, and reaches it only through this interface.
#pragma once

#include <memory>

class QILAppConnector;

// Posted by the organizer, object the organizer, whenever it makes the panel's window visible.
inline constexpr const char* QILOrgnizerWindowDidVisible = "QILOrgnizerWindowDidVisible";

// What the panel needs of the organizer, which outlives it.
class QILConnectPanelOwner {
 public:
  virtual ~QILConnectPanelOwner() = default;
  virtual std::shared_ptr<QILAppConnector> connector() const = 0;
  // True while connected to a host.
  virtual bool isWorking() const = 0;
  // A connection made by hand ends any automatic attempt.
  virtual void clearAutoConnectTry() = 0;
  // True while the panel's window is visible.
  virtual bool isUIShowing() const = 0;
};
