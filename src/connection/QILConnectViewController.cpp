#include "connection/QILConnectViewController.h"

#include <algorithm>
#include <cctype>

#include "connection/QILLaunchOptions.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace {

constexpr double kMargin = 16;
constexpr double kSearchButtonHeight = 44;
constexpr double kSmallButtonHeight = 30;
constexpr double kBottomMargin = 20;
constexpr double kButtonSpacing = 12;
constexpr double kNotAvailableHeight = 60;
constexpr double kNavigationTitleFontSize = 18;

const platform::Color kPanelBackground = platform::Color::colorWithWhite(155.0 / 255, 0.26);
const platform::Color kSecondaryButtonTitle = platform::Color::colorWithWhite(74.0 / 255, 0.5);

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A setting of the standard defaults (launch arguments first), or the fallback when it is
// missing or empty.
std::string setting(const char* key, const char* fallback) {
  const auto value = platform::UserDefaults::standardUserDefaults().stringForKey(key);
  return value && !value->empty() ? *value : fallback;
}

}  // namespace

platform::Class QILConnectViewController::staticClass() {
  static const platform::Class cls =
      platform::registerUIClass("QILConnectViewController", platform::ViewController::staticClass());
  return cls;
}

std::shared_ptr<QILConnectViewController> QILConnectViewController::make(QILConnectPanelOwner& owner) {
  auto controller = platform::makeObject<QILConnectViewController>();
  if (controller) controller->owner_ = &owner;
  return controller;
}

QILConnectViewController::~QILConnectViewController() {
  auto& center = platform::NotificationCenter::defaultCenter();
  if (windowVisibleToken_) center.removeObserver(windowVisibleToken_);
  if (statusToken_) center.removeObserver(statusToken_);
}

std::weak_ptr<QILConnectViewController> QILConnectViewController::weakSelf() { return selfAs<QILConnectViewController>(); }

platform::Color QILConnectViewController::themeColor() {
  return platform::Color::colorWithRed(37.0 / 255, 162.0 / 255, 97.0 / 255, 1);
}

// MARK: life cycle

void QILConnectViewController::loadView() {
  auto root = platform::View::make(platform::Screen::mainScreen()->bounds());
  root->setBackgroundColor(kPanelBackground);

  auto layout = platform::View::make();
  auto pop = platform::View::make();
  auto table = platform::TableView::make();
  pop->addSubview(table);
  pop->setClipsToBounds(true);
  layout->addSubview(pop);
  root->addSubview(layout);

  auto search = platform::Button::make();
  auto help = platform::Button::make();
  auto disappear = platform::Button::make();
  auto notAvailable = platform::Label::make();
  notAvailable->setNumberOfLines(0);
  notAvailable->setTextAlignment(platform::TextAlignment::center);
  notAvailable->setText(kNotAvailableText);
  notAvailable->setTextColor(kSecondaryButtonTitle);
  root->addSubview(search);
  root->addSubview(help);
  root->addSubview(disappear);
  root->addSubview(notAvailable);

  const std::weak_ptr<QILConnectViewController> weak = weakSelf();
  const auto action = [weak](void (QILConnectViewController::*method)()) {
    return [weak, method](platform::Control&) {
      if (auto self = weak.lock()) (self.get()->*method)();
    };
  };
  search->addHandler(action(&QILConnectViewController::searchButtonPressed), platform::ControlEventTouchUpInside);
  help->addHandler(action(&QILConnectViewController::helpButtonPressed), platform::ControlEventTouchUpInside);
  disappear->addHandler(action(&QILConnectViewController::disappearButtonPressed), platform::ControlEventTouchUpInside);

  layoutView = layout;
  popView = pop;
  tableView = table;
  searchButton = search;
  helpButton = help;
  disappearButton = disappear;
  notAvailableLabel = notAvailable;
  setView(root);
  layoutContent(*root);
}

void QILConnectViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  setupAfterXib();
  auto& center = platform::NotificationCenter::defaultCenter();
  const std::weak_ptr<QILConnectViewController> weak = weakSelf();
  connector = owner_->connector();
  if (auto current = connector.lock()) {
    statusToken_ = center.addObserver(QILConnectorConnectStatusUpdate, current.get(), [weak](const platform::Notification&) {
      if (auto self = weak.lock()) self->onConnectionStatusUpdate();
    });
  }
  loadServiceList();
  searchRemoteService();
}

void QILConnectViewController::setupAfterXib() {
  setTitle(kNavigationTitle);
  if (auto navigation = navigationController()) {
    navigation->setBarTintColor(platform::Color::whiteColor());
    navigation->navigationBar()->setTintColor(themeColor());
    navigation->setTitleColor(themeColor());
    navigation->setTitleFontSize(kNavigationTitleFontSize);
  }
  const std::weak_ptr<QILConnectViewController> weak = weakSelf();
  auto close = platform::BarButtonItem::make(kCloseTitle, platform::BarButtonItemStyle::plain, [weak](platform::BarButtonItem&) {
    if (auto self = weak.lock()) self->doClose();
  });
  navigationItem()->setLeftBarButtonItem(close);

  if (auto layout = layoutView.lock()) layout->setBackgroundColor(platform::Color::clearColor());
  if (auto pop = popView.lock()) {
    pop->setBackgroundColor(platform::Color::whiteColor());
    pop->setCornerRadius(3);
  }
  if (auto search = searchButton.lock()) {
    search->setBackgroundColor(platform::Color::whiteColor());
    search->setCornerRadius(4);
    search->setTintColor(platform::Color::whiteColor());
    search->setTitle(kSearchTitle, platform::ControlStateNormal);
    search->setTitle(kStopSearchTitle, platform::ControlStateSelected);
    search->setTitleColor(themeColor(), platform::ControlStateNormal);
    search->setTitleColor(themeColor(), platform::ControlStateSelected);
  }
  for (const auto& [weakButton, title] : {std::pair{helpButton, kHelpTitle}, std::pair{disappearButton, kDisappearTitle}}) {
    if (auto button = weakButton.lock()) {
      button->setTitle(title, platform::ControlStateNormal);
      button->setTitleColor(kSecondaryButtonTitle, platform::ControlStateNormal);
    }
  }

  if (auto table = tableView.lock()) {
    table->registerCellFactory(kQILRemoteServiceCellIdentifier,
                               []() -> std::shared_ptr<platform::TableViewCell> { return QILRemoteServiceCell::make(); });
    const auto self = selfAs<QILConnectViewController>();
    table->setDataSource(std::static_pointer_cast<platform::TableViewDataSource>(self));
    table->setDelegate(std::static_pointer_cast<platform::TableViewDelegate>(self));
  }
  windowVisibleToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      QILOrgnizerWindowDidVisible, nullptr, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->contentDidAppear();
      });
}

void QILConnectViewController::layoutContent(const platform::View& root) {
  const platform::Size size = root.bounds().size;
  const double width = std::max(0.0, size.width - 2 * kMargin);
  const double smallY = size.height - kBottomMargin - kSmallButtonHeight;
  const double searchY = smallY - kButtonSpacing - kSearchButtonHeight;
  // The disappear button's title is the longer one.
  const double helpWidth = width / 3;
  if (auto help = helpButton.lock()) help->setFrame(platform::makeRect(kMargin, smallY, helpWidth, kSmallButtonHeight));
  if (auto disappear = disappearButton.lock()) {
    disappear->setFrame(platform::makeRect(kMargin + helpWidth, smallY, width - helpWidth, kSmallButtonHeight));
  }
  if (auto search = searchButton.lock()) search->setFrame(platform::makeRect(kMargin, searchY, width, kSearchButtonHeight));
  const double listHeight = std::max(0.0, searchY - kMargin);
  if (auto layout = layoutView.lock()) layout->setFrame(platform::makeRect(0, 0, size.width, listHeight));
  const platform::Rect card = platform::makeRect(kMargin, kMargin, width, std::max(0.0, listHeight - kMargin));
  if (auto pop = popView.lock()) pop->setFrame(card);
  if (auto table = tableView.lock()) table->setFrame(platform::makeRect(0, 0, card.size.width, card.size.height));
  if (auto label = notAvailableLabel.lock()) label->setFrame(platform::makeRect(kMargin, 0, width, kNotAvailableHeight));
}

void QILConnectViewController::viewDidLayoutSubviews() {
  ViewController::viewDidLayoutSubviews();
  auto table = tableView.lock();
  const platform::Size tableSize = table ? table->bounds().size : platform::Size{};
  layoutContent(*view());
  // The table makes the rows that fit its bounds: a new size needs them made again.
  if (table && table->bounds().size != tableSize) table->reloadData();
  auto label = notAvailableLabel.lock();
  auto search = searchButton.lock();
  if (!label || !search) return;
  const platform::Rect frame = label->frame();
  label->setFrame(platform::makeRect(frame.origin.x, (search->frame().minY() - frame.size.height) * 0.5, frame.size.width,
                                     frame.size.height));
}

// MARK: list

void QILConnectViewController::loadServiceList() {
  std::vector<QILRemoteServiceItem> items;
  if (auto current = connector.lock()) {
    for (const QILRemoteService& service : current->serviceList()) {
      items.push_back(QILRemoteServiceItem{service.name, service.host, service.port, 0});
    }
  }
  serviceList = std::move(items);
  updateServiceConnectStatus();
  updateUI();
}

void QILConnectViewController::updateServiceConnectStatus() {
  auto current = connector.lock();
  if (!current) return;
  const std::string host = current->connectedHost();
  const std::uint16_t port = current->connectedPort();
  for (QILRemoteServiceItem& item : serviceList) {
    if (item.host == host && item.port == port) {
      item.connectStatus = current->isConnecting() ? 1 : current->isConnected() ? 2 : 0;
    } else {
      item.connectStatus = 0;
    }
  }
}

void QILConnectViewController::updateUI() {
  if (auto table = tableView.lock()) table->reloadData();
  const bool empty = serviceList.empty();
  if (auto pop = popView.lock()) pop->setHidden(empty);
  if (auto layout = layoutView.lock()) layout->setHidden(empty);
  if (auto label = notAvailableLabel.lock()) label->setHidden(!empty);
}

void QILConnectViewController::resetContent() {
  loadServiceList();
  if (auto table = tableView.lock()) table->reloadData();
}

int QILConnectViewController::numberOfRowsInSection(platform::TableView&, int) { return static_cast<int>(serviceList.size()); }

double QILConnectViewController::heightForRowAtIndexPath(platform::TableView&, platform::IndexPath indexPath) {
  if (indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= serviceList.size()) return 0;
  return QILRemoteServiceCell::heightForData(serviceList[static_cast<std::size_t>(indexPath.row)]);
}

std::shared_ptr<platform::TableViewCell> QILConnectViewController::cellForRowAtIndexPath(platform::TableView& table,
                                                                                       platform::IndexPath indexPath) {
  auto cell = std::dynamic_pointer_cast<QILRemoteServiceCell>(
      table.dequeueReusableCellWithIdentifier(kQILRemoteServiceCellIdentifier, indexPath));
  if (!cell || indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= serviceList.size()) return cell;
  cell->setSelectionStyle(platform::TableViewCellSelectionStyle::none);
  cell->setData(serviceList[static_cast<std::size_t>(indexPath.row)]);
  cell->delegate = std::static_pointer_cast<QILRemoteServiceCellDegate>(selfAs<QILConnectViewController>());
  return cell;
}

// MARK: search

void QILConnectViewController::searchRemoteService() {
  auto current = connector.lock();
  if (!current) return;
  const std::weak_ptr<QILConnectViewController> weak = weakSelf();
  current->startSearchService(
      [weak](const std::vector<QILRemoteService>&, bool moreComing) {
        auto self = weak.lock();
        if (!self) return;
        self->loadServiceList();
        if (!moreComing) self->updateSearchStatus(false);
      },
      [weak](const QILOptionalError&) {
        if (auto self = weak.lock()) self->updateSearchStatus(false);
      });
  resetContent();
  updateSearchStatus(true);
}

void QILConnectViewController::updateSearchStatus(bool searching) {
  if (auto search = searchButton.lock()) search->setSelected(searching);
}

void QILConnectViewController::contentDidAppear() { searchRemoteService(); }

void QILConnectViewController::searchButtonPressed() {
  auto search = searchButton.lock();
  if (search && search->isSelected()) {
    if (auto current = connector.lock()) current->stopSearchService();
    updateSearchStatus(false);
  } else {
    searchRemoteService();
  }
}

// MARK: connection

void QILConnectViewController::connectToService(const QILRemoteServiceItem& item) {
  auto current = connector.lock();
  if (!current) return;
  owner_->clearAutoConnectTry();
  const std::weak_ptr<QILConnectViewController> weak = weakSelf();
  current->connectToRemoteHost(
      item.host, item.port, [](const std::shared_ptr<platform::AsyncSocket>&) {},
      [weak](const QILOptionalError&) {
        if (auto self = weak.lock()) self->searchRemoteService();
      });
}

void QILConnectViewController::disconnectService() {
  if (auto current = connector.lock()) current->closeConnection();
  updateServiceConnectStatus();
}

void QILConnectViewController::onConnectionStatusUpdate() {
  if (!owner_->isUIShowing()) return;
  if (!owner_->isWorking()) {
    searchRemoteService();
    return;
  }
  updateServiceConnectStatus();
  updateUI();
}

void QILConnectViewController::qilRemoteServiceCellActionRequest(QILRemoteServiceCell& cell) {
  auto table = tableView.lock();
  if (!table) return;
  const auto indexPath = table->indexPathForCell(cell);
  if (!indexPath || indexPath->row < 0 || static_cast<std::size_t>(indexPath->row) >= serviceList.size()) return;
  const QILRemoteServiceItem item = serviceList[static_cast<std::size_t>(indexPath->row)];
  switch (item.connectStatus) {
    case 0:
      connectToService(item);
      break;
    case 2:
      disconnectService();
      break;
    default:  // connecting: the attempt goes on
      break;
  }
}

// MARK: buttons

void QILConnectViewController::doClose() {
  if (auto window = view()->window()) window->setHidden(true);
}

void QILConnectViewController::disappearButtonPressed() {
  platform::UserDefaults defaults = platform::UserDefaults::standardUserDefaults();
  defaults.setObject(kQILShowOnConnectionFailed, platform::PlistValue(false));
  defaults.synchronize();

  auto alert = platform::AlertController::make(kAlertTitle, kAlertMessage);
  const std::weak_ptr<QILConnectViewController> weak = weakSelf();
  alert->addAction(platform::AlertAction::make(kAlertButtonTitle, platform::AlertActionStyle::defaultStyle,
                                               [weak](platform::AlertAction&) {
                                                 if (auto self = weak.lock()) self->doClose();
                                               }));
  alert->view()->setTintColor(themeColor());
  presentViewController(alert, true);
}

std::string QILConnectViewController::helpURLForLanguage(const std::string& languageCode) {
  if (lowercase(languageCode) == "zh") return setting(kQILHelpURLChinese, kQILDefaultHelpURLChinese);
  return setting(kQILHelpURL, kQILDefaultHelpURL);
}

void QILConnectViewController::helpButtonPressed() {
  platform::Application::sharedApplication()->openURL(helpURLForLanguage(platform::Locale::currentLocale().languageCode));
}
