// A minimal table: one column of rows in sections, made by a data source, sized by a delegate.
// There is no scrolling: reloadData builds the rows that fit in the bounds, from the top, as
// subviews (the rows past the bottom are not made).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace platform {

class TableViewCell;

struct IndexPath {
  int section = 0;
  int row = 0;
  friend bool operator==(const IndexPath&, const IndexPath&) = default;
};

class TableView;

// What the table asks for its rows. Held without being kept alive (usually the controller).
class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual int numberOfSectionsInTableView(TableView&) { return 1; }
  virtual int numberOfRowsInSection(TableView& tableView, int section) = 0;
  // Usually dequeueReusableCellWithIdentifier; a null cell leaves the row empty.
  virtual std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& tableView, IndexPath indexPath) = 0;
};

class TableViewDelegate {
 public:
  virtual ~TableViewDelegate() = default;
  // The table's rowHeight unless overridden.
  virtual double heightForRowAtIndexPath(TableView& tableView, IndexPath indexPath);
  // A tap on a row (Window::simulateTap over a row, outside any control of it).
  virtual void didSelectRowAtIndexPath(TableView&, IndexPath) {}
};

class TableView : public View {
 public:
  static Class staticClass();  // "UITableView"
  static std::shared_ptr<TableView> make(Rect frame = {});

  explicit TableView(Class isa) : View(isa) {}

  void setDataSource(std::weak_ptr<TableViewDataSource> dataSource);
  void setDelegate(std::weak_ptr<TableViewDelegate> delegate);
  // Points; 44 unless set.
  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double height);

  // Registers how cells of a reuse identifier are made: a factory, or a class (registered below
  // "UITableViewCell") made with makeObject<TableViewCell>.
  using CellFactory = std::function<std::shared_ptr<TableViewCell>()>;
  void registerCellFactory(const std::string& reuseIdentifier, CellFactory factory);
  void registerClass(Class cellClass, const std::string& reuseIdentifier);
  // A cell of that identifier: one the table set aside at the last reload (after its
  // prepareForReuse), else a new one. Null (logged) when the identifier is not registered.
  std::shared_ptr<TableViewCell> dequeueReusableCellWithIdentifier(const std::string& reuseIdentifier,
                                                                   IndexPath indexPath = {});

  // Sets the rows aside for reuse, asks the data source again and lays the new rows out.
  void reloadData();
  // The counts of the last reload.
  int numberOfSections() const { return static_cast<int>(rowCounts_.size()); }
  int numberOfRowsInSection(int section) const;
  // The rows built by the last reload, top to bottom.
  std::vector<std::shared_ptr<TableViewCell>> visibleCells() const;
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(IndexPath indexPath) const;
  std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
  // Tells the delegate the row was selected.
  void selectRowAtIndexPath(IndexPath indexPath);

 private:
  struct Row {
    IndexPath indexPath;
    std::shared_ptr<TableViewCell> cell;
  };
  std::weak_ptr<TableViewDataSource> dataSource_;
  std::weak_ptr<TableViewDelegate> delegate_;
  double rowHeight_ = 44;
  std::map<std::string, CellFactory> factories_;
  std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> reusable_;
  std::vector<Row> rows_;
  std::vector<int> rowCounts_;
};

}  // namespace platform
