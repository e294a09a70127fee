#include "connection/QILRemoteServiceCell.h"

#include "platform/ui/Canvas.h"
#include "platform/ui/Screen.h"

platform::Class QILRemoteServiceCell::staticClass() {
  static const platform::Class cls = platform::registerUIClass("QILRemoteServiceCell", platform::TableViewCell::staticClass());
  return cls;
}

std::shared_ptr<QILRemoteServiceCell> QILRemoteServiceCell::make() { return platform::makeObject<QILRemoteServiceCell>(); }

void QILRemoteServiceCell::didCreate() {
  TableViewCell::didCreate();
  auto title = platform::Label::make(platform::makeRect(kTitleX, kTitleY, getTextWidth(), 0));
  title->setFontSize(kTitleFontSize);
  title->setNumberOfLines(0);
  title->setTextColor(platform::Color::darkTextColor());
  auto toggle = platform::Switch::make({kTitleX + getTextWidth() + (kSwitchAreaWidth - platform::Switch::kSize.width) / 2, 0});
  std::weak_ptr<QILRemoteServiceCell> weak = selfAs<QILRemoteServiceCell>();
  toggle->addHandler(
      [weak](platform::Control&) {
        if (auto self = weak.lock()) self->switchValueChanged();
      },
      platform::ControlEventValueChanged);
  contentView()->addSubview(title);
  contentView()->addSubview(toggle);
  titleLabel_ = title;
  connectSwitch_ = toggle;
  awakeFromNib();
}

void QILRemoteServiceCell::awakeFromNib() {
  if (auto toggle = connectSwitch()) toggle->setOn(false);
}

void QILRemoteServiceCell::layoutSubviews() {
  TableViewCell::layoutSubviews();
  const double height = contentView()->bounds().size.height;
  if (auto title = titleLabel()) title->setFrame(platform::makeRect(kTitleX, kTitleY, getTextWidth(), height - kVerticalPadding));
  if (auto toggle = connectSwitch()) {
    const platform::Rect frame = toggle->frame();
    toggle->setFrame(platform::makeRect(frame.origin.x, (height - frame.size.height) * 0.5, frame.size.width, frame.size.height));
  }
}

void QILRemoteServiceCell::setData(const QILRemoteServiceItem& item) {
  auto title = titleLabel();
  auto toggle = connectSwitch();
  if (!title || !toggle) return;
  switch (item.connectStatus) {
    case 2:
      toggle->setOn(true);
      title->setTextColor(platform::Color::blackColor());
      break;
    case 1:
      title->setTextColor(platform::Color::darkTextColor());
      break;
    default:
      toggle->setOn(false);
      title->setTextColor(platform::Color::darkTextColor());
      break;
  }
  title->setText(item.name);
}

void QILRemoteServiceCell::switchValueChanged() {
  if (auto target = delegate.lock()) target->qilRemoteServiceCellActionRequest(*this);
}

double QILRemoteServiceCell::getTextWidth() {
  return platform::Screen::mainScreen()->bounds().size.width - 32 - kTitleX - kSwitchAreaWidth;
}

double QILRemoteServiceCell::heightForData(const QILRemoteServiceItem& item) {
  return platform::measureText(item.name, kTitleFontSize, getTextWidth()).height + kVerticalPadding + 1;
}
