#include "platform/ui/TableView.h"

#include <algorithm>

#include "platform/system/Log.h"
#include "platform/ui/TableViewCell.h"

namespace platform {

double TableViewDelegate::heightForRowAtIndexPath(TableView& tableView, IndexPath) { return tableView.rowHeight(); }

Class TableView::staticClass() {
  static const Class cls = registerUIClass("UITableView", View::staticClass());
  return cls;
}

std::shared_ptr<TableView> TableView::make(Rect frame) {
  auto table = makeObject<TableView>();
  table->setFrame(frame);
  table->setClipsToBounds(true);
  return table;
}

void TableView::setDataSource(std::weak_ptr<TableViewDataSource> dataSource) {
  if (!requireMainThread("TableView setDataSource")) return;
  dataSource_ = std::move(dataSource);
}

void TableView::setDelegate(std::weak_ptr<TableViewDelegate> delegate) {
  if (!requireMainThread("TableView setDelegate")) return;
  delegate_ = std::move(delegate);
}

void TableView::setRowHeight(double height) {
  if (!requireMainThread("TableView setRowHeight") || !(height >= 0)) return;
  rowHeight_ = height;
}

void TableView::registerCellFactory(const std::string& reuseIdentifier, CellFactory factory) {
  if (!requireMainThread("TableView registerCellFactory")) return;
  if (factory) {
    factories_[reuseIdentifier] = std::move(factory);
  } else {
    factories_.erase(reuseIdentifier);
  }
}

void TableView::registerClass(Class cellClass, const std::string& reuseIdentifier) {
  if (!requireMainThread("TableView registerClass")) return;
  if (!cellClass || !class_isKindOf(cellClass, TableViewCell::staticClass())) {
    ui_detail::reportBadClass(cellClass, TableViewCell::staticClass());
    return;
  }
  factories_[reuseIdentifier] = [cellClass] { return makeObject<TableViewCell>(cellClass); };
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(const std::string& reuseIdentifier,
                                                                            IndexPath) {
  if (!requireMainThread("TableView dequeueReusableCellWithIdentifier")) return nullptr;
  if (auto it = reusable_.find(reuseIdentifier); it != reusable_.end() && !it->second.empty()) {
    auto cell = std::move(it->second.back());
    it->second.pop_back();
    cell->prepareForReuse();
    return cell;
  }
  auto factory = factories_.find(reuseIdentifier);
  if (factory == factories_.end()) {
    logLine(format("TableView: no cell registered for the reuse identifier '%s'", reuseIdentifier.c_str()));
    return nullptr;
  }
  auto cell = factory->second();
  if (cell) cell->reuseIdentifier_ = reuseIdentifier;
  return cell;
}

void TableView::reloadData() {
  if (!requireMainThread("TableView reloadData")) return;
  const std::shared_ptr<View> keep = selfAs<View>();
  for (auto& row : rows_) {
    if (!row.cell) continue;
    row.cell->removeFromSuperview();
    if (!row.cell->reuseIdentifier().empty()) reusable_[row.cell->reuseIdentifier()].push_back(row.cell);
  }
  rows_.clear();
  rowCounts_.clear();
  auto dataSource = dataSource_.lock();
  if (!dataSource) return;
  auto delegate = delegate_.lock();
  const int sections = std::max(0, dataSource->numberOfSectionsInTableView(*this));
  for (int section = 0; section < sections; ++section) {
    rowCounts_.push_back(std::max(0, dataSource->numberOfRowsInSection(*this, section)));
  }
  const double width = bounds().size.width;
  const double bottom = bounds().size.height;
  double y = 0;
  for (int section = 0; section < sections && y < bottom; ++section) {
    for (int row = 0; row < rowCounts_[static_cast<std::size_t>(section)] && y < bottom; ++row) {
      const IndexPath indexPath{section, row};
      double height = delegate ? delegate->heightForRowAtIndexPath(*this, indexPath) : rowHeight_;
      if (!(height >= 0)) height = 0;
      auto cell = dataSource->cellForRowAtIndexPath(*this, indexPath);
      if (cell) {
        cell->setFrame({{0, y}, {width, height}});
        addSubview(cell);
        cell->layoutIfNeeded();
      }
      rows_.push_back({indexPath, std::move(cell)});
      y += height;
    }
  }
}

int TableView::numberOfRowsInSection(int section) const {
  if (section < 0 || section >= numberOfSections()) return 0;
  return rowCounts_[static_cast<std::size_t>(section)];
}

std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells() const {
  std::vector<std::shared_ptr<TableViewCell>> cells;
  for (const auto& row : rows_) {
    if (row.cell) cells.push_back(row.cell);
  }
  return cells;
}

std::shared_ptr<TableViewCell> TableView::cellForRowAtIndexPath(IndexPath indexPath) const {
  for (const auto& row : rows_) {
    if (row.indexPath == indexPath) return row.cell;
  }
  return nullptr;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const {
  for (const auto& row : rows_) {
    if (row.cell.get() == &cell) return row.indexPath;
  }
  return std::nullopt;
}

void TableView::selectRowAtIndexPath(IndexPath indexPath) {
  if (!requireMainThread("TableView selectRowAtIndexPath")) return;
  if (auto delegate = delegate_.lock()) delegate->didSelectRowAtIndexPath(*this, indexPath);
}

}  // namespace platform
