// Events to the page: one batch in flight per window, the rest waiting in its bounded queue.
#include "shell_core.hpp"

namespace kestrune::detail {

// Runs a drain of `page` on the main thread, unless the shell or the window is gone by then.
void post_drain(const std::weak_ptr<ShellCore>& core, std::weak_ptr<PageWindow> page) {
  post_to_main(core, [page = std::move(page)] {
    if (auto p = page.lock(); p && !p->closed) drain_events(p);
  });
}

void drain_events(const std::shared_ptr<PageWindow>& page) {
  ShellCore* core = page->core;
  if (page->delivering) {
    page->drain_wanted = true;  // taken up when the page has the current batch
    return;
  }
  page->drain_wanted = false;
  bool more = false;
  auto batch = page->events->take_batch(more);
  if (more) page->drain_wanted = true;
  if (const std::size_t dropped = page->events->dropped(); dropped != page->dropped_logged) {
    source_log("shell")->warn("The page of window {} is not keeping up: {} events dropped so far",
                              page->label, dropped);
    page->dropped_logged = dropped;
  }
  if (core->config.bench.no_delivery) batch.clear();
  if (batch.empty() || page->view == nullptr) {
    if (page->drain_wanted) post_drain(core->weak_from_this(), page);
    return;
  }
  const std::string json = EventQueue::batch_json(batch);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(json.c_str()));
  // WebKit only reads the arguments and never sinks a floating reference: held here and
  // released after the call, or every batch's text stays in memory for good.
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
  const std::string world(kBridgeWorld);
  core->evaluations.fetch_add(1, std::memory_order_relaxed);
  core->delivered.fetch_add(batch.size(), std::memory_order_relaxed);
  page->delivering = true;
  webkit_web_view_call_async_javascript_function(
      page->view, "__kestruneDeliver(batch);", -1, args, world.c_str(), nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        auto* weak = static_cast<std::weak_ptr<PageWindow>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) {
          source_log("shell")->debug("Events not delivered to the page: {}", error->message);
          g_error_free(error);
        }
        if (auto p = weak->lock(); p && !p->closed) {
          p->delivering = false;
          if (p->drain_wanted) drain_events(p);
        }
        delete weak;
      },
      new std::weak_ptr<PageWindow>(page));
  g_variant_unref(args);
}

}  // namespace kestrune::detail
