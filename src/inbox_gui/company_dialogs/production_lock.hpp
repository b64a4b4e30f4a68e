#pragma once
// The production send lock of a company ("Odblokuj PRODUKCJĘ", "Zablokuj PROD"): unlocking asks
// for a valid production credential and two typed confirmations; locking asks nothing.
namespace velk::gui {

class CompanyWindow;

class ProductionLock {
public:
    explicit ProductionLock(CompanyWindow& window) : window_(&window) {}
    void unlock_production();
    void lock_production();

private:
    CompanyWindow* window_;
};

}  // namespace velk::gui
