// What the interface thread spends at once on the inspection tabs' busiest steps with real
// amounts of data: a keystroke in the Catalog search over 3,000 entries (another set of rows each
// time), a page of rows as the list scrolls, a reload of the 3,000-entry file, and the Captures
// list taking 50 new rows (the most a fetch of 10,000 captures shows). Each step should stay well
// under 100 ms, about what a person notices; tests/App/Tabs/ResponsivenessTest pings the running views
// with a looser bound that holds on a loaded machine.

#include <sys/stat.h>

#include <QApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "App/Tabs/Captures/CapturesTabView.h"
#include "App/Tabs/Catalog/CatalogTabView.h"
#include "tests/support/TempDir.h"

namespace {
using namespace tervix;
using namespace std::chrono_literals;

QApplication& application() {
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

std::string entries(int count, const std::string& salt) {
    std::string body = R"({"entries":[)";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        body += std::string(i ? "," : "") + R"({"service_name":"Service )" + n + R"(","domain":")" + salt + n +
                R"(.generativelanguage.googleapis.com","tag":"chat","source":"tenant_only"})";
    }
    return body + "]}";
}

// The Catalog tab over a 3,000-entry file, shown at the window's size.
struct Catalog {
    testing::TempDir dir;
    std::string path = dir / "catalog.json";
    std::unique_ptr<app::FileWatcher<app::LocalCatalogFile>> watcher;
    std::unique_ptr<app::CatalogTabModel> model;
    std::unique_ptr<app::CatalogTabView> view;

    Catalog() {
        ::chmod(dir.path().c_str(), 0755);
        write("a");
        watcher = std::make_unique<app::FileWatcher<app::LocalCatalogFile>>(
            app::WatchedFile(path, app::FilePlace::sharedState), 5s, "catalog.json");
        model = std::make_unique<app::CatalogTabModel>(*watcher, [] {});
        watcher->tick(true);
        view = std::make_unique<app::CatalogTabView>(*model);
        view->resize(560, 620);
        view->show();
        settle();
    }
    void write(const std::string& salt) const {
        FILE* file = std::fopen(path.c_str(), "w");
        const std::string body = entries(3000, salt);
        if (!file || std::fwrite(body.data(), 1, body.size(), file) != body.size()) std::abort();
        std::fclose(file);
    }
    // Published work and the layout it asks for, as the event loop would run them.
    static void settle() {
        platform::RunLoop::main().runFor(0ms);
        QApplication::processEvents();
    }
};

void BM_CatalogKeystroke(benchmark::State& state) {
    application();
    Catalog catalog;
    bool longer = false;
    for (auto _ : state) {
        catalog.view->searchField()->setText(longer ? "generativelanguage" : "9.generative");
        longer = !longer;
        Catalog::settle();
    }
    state.SetLabel("3,000 entries");
}
BENCHMARK(BM_CatalogKeystroke)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CatalogScrollPage(benchmark::State& state) {
    application();
    Catalog catalog;
    for (auto _ : state) {
        state.PauseTiming();
        catalog.view->searchField()->setText(catalog.view->searchField()->text().isEmpty() ? "." : "");
        Catalog::settle();
        QScrollBar* bar = catalog.view->list()->verticalScrollBar();
        state.ResumeTiming();
        bar->setValue(bar->maximum());
        Catalog::settle();
    }
    state.SetLabel("one page of rows");
}
BENCHMARK(BM_CatalogScrollPage)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CatalogReload(benchmark::State& state) {
    application();
    Catalog catalog;
    bool salted = false;
    for (auto _ : state) {
        state.PauseTiming();
        catalog.write(salted ? "a" : "b");
        salted = !salted;
        state.ResumeTiming();
        catalog.model->reload();
        Catalog::settle();
    }
    state.SetLabel("3,000 entries read, decoded and shown");
}
BENCHMARK(BM_CatalogReload)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CapturesNewRows(benchmark::State& state) {
    application();
    app::CapturesLoader loader([] { return app::CaptureCredentials{}; });
    app::CapturesTabView view(loader);
    view.resize(560, 620);
    view.show();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<app::CaptureRow> rows;
        for (int i = 0; i < app::CapturesLoader::kLimit; ++i) {
            app::CaptureDTO capture;
            capture.provider = "openai";
            capture.host = "api.openai.com";
            capture.path = "/v1/chat/completions/" + std::to_string(round) + "/" + std::to_string(i);
            capture.model = "gpt-4o";
            capture.prompt_tokens = i;
            rows.push_back(app::CaptureRow::from(capture));
        }
        ++round;
        state.ResumeTiming();
        loader.rows = std::move(rows);
        loader.status = app::CapturesLoader::Status::ofCount(app::CapturesLoader::kLimit);
        loader.changed.notify();
        QApplication::processEvents();
    }
    state.SetLabel("50 changed rows");
}
BENCHMARK(BM_CapturesNewRows)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
