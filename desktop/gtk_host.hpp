#pragma once
// The window host on GTK 3 and WebKitGTK: one window with a web view on the
// page of the web folder, served by the view itself under the "qvk" scheme
// (no listening socket, so no other local process can read the folder or
// reach the bridge), the bridge exposed to that page as `window.quiverkit`.
//
// GTK is single-threaded: the loop runs on the thread that made the host,
// and everything that touches the toolkit from another thread (script
// evaluation, dialogs, opening the file manager) is handed to that thread
// and waited for.

#include <memory>
#include <thread>

#include "app/shell.hpp"

namespace qvk::desktop {

class WebWindow;

class GtkHost final : public shell::Host {
public:
    // Initialises GTK; raises RuntimeError when no display can be opened.
    GtkHost();
    ~GtkHost() override;

    shell::Window& create_window(const shell::WindowSpec& setup, shell::Api& bridge) override;
    void start() override;
    void open_folder(const shell::fs::path& folder) override;

private:
    std::unique_ptr<WebWindow> window_;
};

}  // namespace qvk::desktop
