// The connection panel: the hosts the connector finds on the local network, one row each with a
// switch to connect to it or disconnect from it, a button that searches again (or stops the
// search), a help button, a button that asks the agent not to show the panel by itself, and
// "Close" in the navigation bar. It keeps no connection state of its own beyond the rows it
// shows: it reads the connector, and reaches the organizer through QILConnectPanelOwner.
//
// Main queue only, as the connector and every view; the callbacks it gives the connector refer
// to it without keeping it alive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connection/QILAppConnector.h"
#include "connection/QILConnectPanelOwner.h"
#include "connection/QILRemoteServiceCell.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

// The help pages the help button opens: settings read from the standard user defaults (a launch
// argument "-QILHelpURL URL" goes before a stored value), the Chinese one when the device's
// language is Chinese. Without a setting, the README's section on the panel.
inline constexpr const char* kQILHelpURL = "QILHelpURL";
inline constexpr const char* kQILHelpURLChinese = "QILHelpURLChinese";
inline constexpr const char* kQILDefaultHelpURL = "README.md#the-connection-panel";
inline constexpr const char* kQILDefaultHelpURLChinese = "README.md#连接面板";

class QILConnectViewController : public platform::ViewController,
                                 public platform::TableViewDataSource,
                                 public platform::TableViewDelegate,
                                 public QILRemoteServiceCellDegate {
 public:
  static constexpr const char* kNavigationTitle = "Tallowmere";
  static constexpr const char* kCloseTitle = "Close";
  static constexpr const char* kSearchTitle = "Search";
  static constexpr const char* kStopSearchTitle = "Stop Search";
  static constexpr const char* kHelpTitle = "Help";
  static constexpr const char* kDisappearTitle = "Don't show automatically";
  static constexpr const char* kNotAvailableText = "No Tallowmere host found on this network";
  static constexpr const char* kAlertTitle = "Bye!";
  static constexpr const char* kAlertMessage =
      "\nThis page will not show automatically during this installment.\n\n"
      "👉 Long press your screen with two fingers will show this page again.";
  static constexpr const char* kAlertButtonTitle = "I got it";

  static platform::Class staticClass();  // "QILConnectViewController", below "UIViewController"
  static std::shared_ptr<QILConnectViewController> make(QILConnectPanelOwner& owner);

  explicit QILConnectViewController(platform::Class isa) : ViewController(isa) {}
  ~QILConnectViewController() override;

  // MARK: life cycle
  // The panel's views, built in code: the list card, the search, help and disappear buttons and
  // the not-available label.
  void loadView() override;
  void viewDidLoad() override;
  // Texts, colours and the bar's "Close"; the row class; the observers.
  void setupAfterXib();
  void viewDidLayoutSubviews() override;
  platform::StatusBarStyle preferredStatusBarStyle() const override { return platform::StatusBarStyle::defaultStyle; }

  // MARK: list
  // The rows anew from the connector's hosts, then their status, then the views.
  void loadServiceList();
  // Each row's status from the connector: 1 connecting, 2 connected for the row of the socket's
  // host and port, 0 for every other.
  void updateServiceConnectStatus();
  void updateUI();
  void resetContent();
  int numberOfRowsInSection(platform::TableView& tableView, int section) override;
  double heightForRowAtIndexPath(platform::TableView& tableView, platform::IndexPath indexPath) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& tableView,
                                                                 platform::IndexPath indexPath) override;

  // MARK: search
  void searchRemoteService();
  // The search button's selected state: "Stop Search" while searching, "Search" otherwise.
  void updateSearchStatus(bool searching);
  // Each time the panel's window is made visible.
  void contentDidAppear();
  void searchButtonPressed();

  // MARK: connection
  void connectToService(const QILRemoteServiceItem& item);
  void disconnectService();
  void onConnectionStatusUpdate();
  // By the row's status: 0 connects, 2 disconnects, 1 (connecting) does nothing.
  void qilRemoteServiceCellActionRequest(QILRemoteServiceCell& cell) override;

  // MARK: buttons
  // Hides the panel's window; it stays for the next time.
  void doClose();
  // Stores false under kQILShowOnConnectionFailed and says goodbye.
  void disappearButtonPressed();
  void helpButtonPressed();
  // The page helpButtonPressed opens for that language code (compared in lower case).
  static std::string helpURLForLanguage(const std::string& languageCode);

  static platform::Color themeColor();

  // The rows shown.
  std::vector<QILRemoteServiceItem> serviceList;

  // Views of the panel's view tree, which owns them.
  std::weak_ptr<platform::View> layoutView;
  std::weak_ptr<platform::View> popView;
  std::weak_ptr<platform::TableView> tableView;
  std::weak_ptr<platform::Button> searchButton;
  std::weak_ptr<platform::Button> helpButton;
  std::weak_ptr<platform::Button> disappearButton;
  std::weak_ptr<platform::Label> notAvailableLabel;
  std::weak_ptr<QILAppConnector> connector;

 private:
  // Lays the views out over the view's bounds (what the interface file's constraints did).
  void layoutContent(const platform::View& root);
  std::weak_ptr<QILConnectViewController> weakSelf();

  QILConnectPanelOwner* owner_ = nullptr;
  platform::NotificationCenter::Token windowVisibleToken_ = 0;
  platform::NotificationCenter::Token statusToken_ = 0;
};
