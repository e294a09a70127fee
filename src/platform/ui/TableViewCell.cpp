#include "platform/ui/TableViewCell.h"

#include "platform/ui/TableView.h"

namespace platform {

Class TableViewCell::staticClass() {
  static const Class cls = registerUIClass("UITableViewCell", View::staticClass());
  return cls;
}

std::shared_ptr<TableViewCell> TableViewCell::make(std::string reuseIdentifier) {
  auto cell = makeObject<TableViewCell>();
  cell->reuseIdentifier_ = std::move(reuseIdentifier);
  return cell;
}

void TableViewCell::didCreate() {
  setBackgroundColor(Color::whiteColor());
  contentView_ = View::make(bounds());
  addSubview(contentView_);
}

void TableViewCell::setSelectionStyle(TableViewCellSelectionStyle style) {
  if (!requireMainThread("TableViewCell setSelectionStyle")) return;
  selectionStyle_ = style;
}

std::shared_ptr<TableView> TableViewCell::tableView() const {
  for (auto view = superview(); view; view = view->superview()) {
    if (auto table = std::dynamic_pointer_cast<TableView>(view)) return table;
  }
  return nullptr;
}

void TableViewCell::layoutSubviews() {
  if (contentView_) contentView_->setFrame(bounds());
}

}  // namespace platform
