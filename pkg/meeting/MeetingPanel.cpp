// The meeting's main panel, read and switched by the feature packages.
#include "pkg/meeting/Meeting.hpp"

namespace meeting {

main::ActivePanelType Meeting::GetActivePanel() const {
    std::lock_guard lock(Mu);
    return ActivePanel;
}

bool Meeting::ShowPanel(main::ActivePanelType panel) {
    std::lock_guard lock(Mu);
    if (ActivePanel == panel) return false;
    ActivePanel = panel;
    return true;
}

bool Meeting::SwitchPanelFrom(main::ActivePanelType from, main::ActivePanelType to) {
    std::lock_guard lock(Mu);
    if (ActivePanel != from) return false;
    ActivePanel = to;
    return true;
}

}  // namespace meeting
