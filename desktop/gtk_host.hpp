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
//
// The window outlives a crash of the view's web process: the page is loaded
// again and told what became of the build it no longer shows. Closing the
// window while the installer changes the game's files waits for that step.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell.hpp"

namespace qvk::desktop {

class WebWindow;

// What the window test drives and observes through the real window; the
// program itself uses none of it. Every call may come from any thread but
// the GUI thread, and waits for the GUI thread.
class WindowProbe {
public:
    virtual ~WindowProbe() = default;
    // Runs `body` as the body of an async function in the page and returns
    // its value written as JSON ("null" for undefined). Raises RuntimeError
    // with the page's message when it throws or the page cannot run it.
    virtual std::string run_in_page(const std::string& body) = 0;
    // Saves what the window shows of the page (no scrolling) as a PNG file.
    virtual void snapshot(const std::filesystem::path& png) = 0;
    // Resizes the window's content to `width` x `height`.
    virtual void resize(int width, int height) = 0;
    // Cancels every open dialog (the folder picker); returns how many.
    virtual int dismiss_dialogs() = 0;
    // The titles of the open dialogs.
    virtual std::vector<std::string> dialog_titles() = 0;
    // Asks the window to close, as its close button does.
    virtual void close() = 0;
    virtual bool closed() const = 0;
    // Pages that have finished loading so far; a reload counts again.
    virtual int pages_loaded() const = 0;
    // Whether the view runs without accelerated compositing.
    virtual bool compositing_off() const = 0;
};

class GtkHost final : public shell::Host {
public:
    // Whether the installer is changing the game's files, asked when the
    // window is to close; none asks the bridge (`Api::install_in_progress`).
    using InstallingFn = std::function<bool()>;

    // Initialises GTK; raises RuntimeError when no display can be opened.
    explicit GtkHost(InstallingFn installing = {});
    ~GtkHost() override;

    shell::Window& create_window(const shell::WindowSpec& setup, shell::Api& bridge) override;
    void start() override;
    void open_folder(const shell::fs::path& folder) override;

    // The window made by create_window.
    WindowProbe& probe();

private:
    InstallingFn installing_;
    std::unique_ptr<WebWindow> window_;
};

// QVK_COMPOSITING=off in the environment runs the web view without
// accelerated compositing.
bool compositing_turned_off();

}  // namespace qvk::desktop
