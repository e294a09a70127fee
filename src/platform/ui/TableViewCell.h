// Table rows: a view whose content goes in its contentView, which fills it.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/View.h"

namespace platform {

class TableView;

enum class TableViewCellSelectionStyle : int { none = 0, blue = 1, gray = 2, defaultStyle = 3 };

class TableViewCell : public View {
 public:
  static Class staticClass();  // "UITableViewCell"
  static std::shared_ptr<TableViewCell> make(std::string reuseIdentifier = {});

  explicit TableViewCell(Class isa) : View(isa) {}
  void didCreate() override;

  // Where the row's views go; laid out to the cell's bounds.
  const std::shared_ptr<View>& contentView() const { return contentView_; }
  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
  void setSelectionStyle(TableViewCellSelectionStyle style);
  // The table the cell is a row of; null while it is not.
  std::shared_ptr<TableView> tableView() const;

  // Called before the table hands the cell out again; the default does nothing.
  virtual void prepareForReuse() {}
  void layoutSubviews() override;

 private:
  friend class TableView;
  std::shared_ptr<View> contentView_;
  std::string reuseIdentifier_;
  TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::defaultStyle;
};

}  // namespace platform
