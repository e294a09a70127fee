// A row of the connection panel: a host's name and an on/off switch that connects to it or
// disconnects from it. The row only reports the flip to its delegate (the panel), which decides.
// Main queue only, as every view.
#pragma once

#include <memory>

#include "connection/QILAppConnector.h"
#include "platform/ui/Label.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TableViewCell.h"

class QILRemoteServiceCell;

inline constexpr const char* kQILRemoteServiceCellIdentifier = "QILRemoteServiceCell";

// What a row tells its delegate.
class QILRemoteServiceCellDegate {
 public:
  virtual ~QILRemoteServiceCellDegate() = default;
  // The user flipped the row's switch.
  virtual void qilRemoteServiceCellActionRequest(QILRemoteServiceCell& cell) = 0;
};

class QILRemoteServiceCell : public platform::TableViewCell {
 public:
  // Font size the name is laid out and measured at; the rows' height comes from it.
  static constexpr double kTitleFontSize = 19;
  // Space above and below the name, together.
  static constexpr double kVerticalPadding = 60;
  static constexpr double kTitleX = 20;
  static constexpr double kTitleY = 30;
  // The part of the row right of the name, where the switch sits in the middle: rows are as
  // wide as the screen less 32 points.
  static constexpr double kSwitchAreaWidth = 107;

  static platform::Class staticClass();  // "QILRemoteServiceCell", below "UITableViewCell"
  static std::shared_ptr<QILRemoteServiceCell> make();

  explicit QILRemoteServiceCell(platform::Class isa) : TableViewCell(isa) {}

  // Builds the row's views (what its interface file would hold), then awakeFromNib.
  void didCreate() override;
  // The switch starts off.
  void awakeFromNib();
  void layoutSubviews() override;

  // Shows the item: its name, and its status (2 connected: switch on, black text; 1 connecting:
  // dark text, switch as it is; 0: switch off, dark text).
  void setData(const QILRemoteServiceItem& item);
  // The switch's action: tells the delegate, when there is one.
  void switchValueChanged();

  // The width the name is laid out in: the main screen's width − 32 − 20 − 107.
  static double getTextWidth();
  // The row's height for the item: the name's height at 19 points within getTextWidth, + 60 + 1.
  static double heightForData(const QILRemoteServiceItem& item);

  std::shared_ptr<platform::Label> titleLabel() const { return titleLabel_.lock(); }
  std::shared_ptr<platform::Switch> connectSwitch() const { return connectSwitch_.lock(); }

  // Not kept alive by the row.
  std::weak_ptr<QILRemoteServiceCellDegate> delegate;

 private:
  // Views of the row's view tree, which owns them.
  std::weak_ptr<platform::Label> titleLabel_;
  std::weak_ptr<platform::Switch> connectSwitch_;
};
