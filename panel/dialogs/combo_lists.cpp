/*
 * Keeps two drop-down lists in step with the devices. A refill queries the device side, compares
 * the answers with the flags of the previous round and rebuilds the items only if one differs. The
 * caller then corrects the selection with Choose or Select, which look items up by their data,
 * because positions shift when an instance or a rate is left out. Attach must come first, as
 * without a path table each query counts as negative.
 */
#include "panel/dialogs/combo_lists.h"

#include "protocol/records.h"
#include "protocol/requests.h"

namespace panel {

namespace {

int FindItem(const ui::ComboBox& list, ui::ItemData data) {
    const int count = list.Count();
    for (int i = 0; i < count; ++i) {
        if (list.GetItemData(i) == data)
            return i;
    }
    return -1;
}

}  // namespace

void CCmbDevList::Attach(const DevicePathTable* paths, const std::wstring& modelName) {
    paths_ = paths;
    modelName_ = modelName;
    present_.fill(0);
}

bool CCmbDevList::Probe() {
    bool changed = false;
    for (int i = 0; i < kInstanceCount; ++i) {
        const int32_t now = paths_ != nullptr && IsInstancePresent(*paths_, i) ? 1 : 0;
        changed = changed || now != present_[static_cast<size_t>(i)];
        present_[static_cast<size_t>(i)] = now;
    }
    return changed;
}

bool CCmbDevList::Refill() {
    if (!Probe())
        return false;
    ResetContent();
    for (int i = 0; i < kInstanceCount; ++i) {
        if (present_[static_cast<size_t>(i)] == 0)
            continue;
        // Instance 1 is the model name alone, the others carry their number: KAVELO-6(2).
        const std::wstring text =
            i == 0 ? modelName_ : modelName_ + L"(" + std::to_wstring(i + 1) + L")";
        const int index = AddString(text);
        if (index >= 0)
            SetItemData(index, i);
    }
    return true;
}

int CCmbDevList::Choose(int wanted) {
    // A wanted instance that is gone gives way to the lowest present one: if index 2 disappears
    // while 1 and 3 remain, 1 is chosen.
    if (!IsPresent(wanted)) {
        wanted = -1;
        for (int i = 0; i < kInstanceCount && wanted < 0; ++i) {
            if (IsPresent(i))
                wanted = i;
        }
    }
    SetCurSel(wanted < 0 ? -1 : Find(wanted));
    return wanted;
}

int CCmbDevList::Find(ui::ItemData data) const {
    return FindItem(*this, data);
}

bool CCmbDevList::IsPresent(int instance) const {
    return instance >= 0 && instance < kInstanceCount &&
           present_[static_cast<size_t>(instance)] != 0;
}

void CCmbFreqList::Attach(const DevicePathTable* paths) {
    paths_ = paths;
    offered_.fill(0);
    instance_ = -1;
}

bool CCmbFreqList::Poll() {
    bool changed = false;
    for (size_t i = 0; i < kPanelRates.size(); ++i) {
        uint32_t value = 0;
        if (paths_ != nullptr && instance_ >= 0 && instance_ < kInstanceCount) {
            protocol::RateCheckRecord check{};
            check.selector = 0;
            check.sampleRate = static_cast<uint32_t>(kPanelRates[i]);
            if (SendRequest(*paths_, instance_, protocol::IOCTL_CHECK_DEVICE_RATE, &check,
                            sizeof check))
                value = check.offered;
        }
        // A failed request leaves the value at 0 and so counts as not offered. The raw answers are
        // compared, so a change from one non-zero value to another also causes a rebuild.
        changed = changed || value != offered_[i];
        offered_[i] = value;
    }
    return changed;
}

bool CCmbFreqList::Refill(int instance) {
    instance_ = instance;
    // Poll asks the instance stored just above. The flags survive a change of instance, so two
    // devices that offer the same rates share the items already in the list.
    if (!Poll())
        return false;
    ResetContent();
    for (size_t i = 0; i < kPanelRates.size(); ++i) {
        if (offered_[i] == 0)
            continue;
        const int index = AddString(ui::Format(L"%6d Hz", static_cast<int>(kPanelRates[i])));
        if (index >= 0)
            SetItemData(index, kPanelRates[i]);
    }
    return true;
}

void CCmbFreqList::Select(int32_t rate) {
    const int current = CurSel();
    if (current >= 0 && GetItemData(current) == rate)
        return;
    SetCurSel(Find(rate));
}

int CCmbFreqList::Find(ui::ItemData data) const {
    return FindItem(*this, data);
}

}  // namespace panel
