// A test-only GStreamer plugin: a device provider ("tavrelfakecamera") that
// offers cameras made of videotestsrc, so that Qt Multimedia's GStreamer back
// end lists them and QCamera opens them like real webcams.
//
// A camera is described by a structure, for example
//   camera, name="Front Camera", width=1280, height=720, pattern=smpte, fps=15
// with the optional fields format ("YUY2" by default, or a grey format such as
// "GRAY8" or "GRAY16_LE") and silent=true (the camera opens and negotiates but
// never delivers a picture, like one behind a privacy shutter).
//
// Two ways to add cameras:
// - TAVREL_FAKE_CAMERAS holds structures separated by ";": cameras present
//   when the provider starts (GST_PLUGIN_PATH set to this library's folder),
//   for example to run the application by hand.
// - In a process that loaded the plugin, the provider's action signals
//   "add-camera" (structure text; returns the device path or NULL) and
//   "remove-camera" (camera name; returns whether one was removed).
//
// A camera added while the provider runs is announced on its bus, as a
// hot-plugged one; the cameras present at the start are not, because a device
// monitor that sees both counts them twice.

#include <gst/gst.h>

#include <cstring>

#ifndef PACKAGE
#define PACKAGE "tavrel-tests"
#endif

G_BEGIN_DECLS

// ---- The device ------------------------------------------------------------

#define TAVREL_TYPE_FAKE_CAMERA_DEVICE (tavrel_fake_camera_device_get_type())
G_DECLARE_FINAL_TYPE(TavrelFakeCameraDevice, tavrel_fake_camera_device, TAVREL, FAKE_CAMERA_DEVICE, GstDevice)

struct _TavrelFakeCameraDevice
{
    GstDevice parent;
    gchar *pattern;
    gboolean silent;
};

G_DEFINE_TYPE(TavrelFakeCameraDevice, tavrel_fake_camera_device, GST_TYPE_DEVICE)

// ---- The provider ----------------------------------------------------------

#define TAVREL_TYPE_FAKE_CAMERA_PROVIDER (tavrel_fake_camera_provider_get_type())
G_DECLARE_FINAL_TYPE(TavrelFakeCameraProvider, tavrel_fake_camera_provider, TAVREL, FAKE_CAMERA_PROVIDER,
                     GstDeviceProvider)

struct _TavrelFakeCameraProvider
{
    GstDeviceProvider parent;
    GMutex lock;
    guint nextId;
};

G_DEFINE_TYPE(TavrelFakeCameraProvider, tavrel_fake_camera_provider, GST_TYPE_DEVICE_PROVIDER)

G_END_DECLS

namespace {

GstElement *createCameraElement(GstDevice *device, const gchar *name)
{
    auto *self = TAVREL_FAKE_CAMERA_DEVICE(device);
    GstElement *bin = gst_bin_new(name);
    GstElement *source = gst_element_factory_make("videotestsrc", nullptr);
    GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
    if (!bin || !source || !filter) {
        if (bin)
            gst_object_unref(bin);
        return nullptr;
    }
    gst_util_set_object_arg(G_OBJECT(source), "pattern", self->pattern);
    g_object_set(source, "is-live", TRUE, nullptr);
    GstCaps *caps = gst_device_get_caps(device);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(bin), source, filter, nullptr);
    gst_element_link(source, filter);
    GstElement *last = filter;
    if (self->silent) {
        // Caps and segments pass, buffers never do: the camera opens, the
        // pipeline negotiates, and no picture ever arrives.
        GstElement *valve = gst_element_factory_make("valve", nullptr);
        g_object_set(valve, "drop", TRUE, nullptr);
        gst_bin_add(GST_BIN(bin), valve);
        gst_element_link(filter, valve);
        last = valve;
    }
    GstPad *pad = gst_element_get_static_pad(last, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new("src", pad));
    gst_object_unref(pad);
    return bin;
}

void deviceFinalize(GObject *object)
{
    g_free(TAVREL_FAKE_CAMERA_DEVICE(object)->pattern);
    G_OBJECT_CLASS(tavrel_fake_camera_device_parent_class)->finalize(object);
}

// Builds a device from one "camera, ..." structure; NULL when it has no name.
GstDevice *makeDevice(const GstStructure *spec, guint id)
{
    const gchar *name = gst_structure_get_string(spec, "name");
    if (!name || !*name)
        return nullptr;
    gint width = 640, height = 480, fps = 15;
    gst_structure_get_int(spec, "width", &width);
    gst_structure_get_int(spec, "height", &height);
    gst_structure_get_int(spec, "fps", &fps);
    const gchar *format = gst_structure_get_string(spec, "format");
    const gchar *pattern = gst_structure_get_string(spec, "pattern");
    gboolean silent = FALSE;
    gst_structure_get_boolean(spec, "silent", &silent);

    GstCaps *caps =
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format ? format : "YUY2", "width", G_TYPE_INT,
                            width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, fps, 1, nullptr);
    gchar *path = g_strdup_printf("/dev/tavrel-fake-camera-%u", id);
    GstStructure *props = gst_structure_new("tavrelfakecamera", "device.path", G_TYPE_STRING, path, "device.api",
                                            G_TYPE_STRING, "fake", nullptr);
    auto *device =
        TAVREL_FAKE_CAMERA_DEVICE(g_object_new(TAVREL_TYPE_FAKE_CAMERA_DEVICE, "display-name", name, "device-class",
                                               "Video/Source", "caps", caps, "properties", props, nullptr));
    device->pattern = g_strdup(pattern ? pattern : "smpte");
    device->silent = silent;
    gst_caps_unref(caps);
    gst_structure_free(props);
    g_free(path);
    return GST_DEVICE(device);
}

gchar *addCameras(TavrelFakeCameraProvider *self, const gchar *specs)
{
    GstCaps *list = gst_caps_from_string(specs);
    if (!list)
        return nullptr;
    gchar *lastPath = nullptr;
    for (guint i = 0; i < gst_caps_get_size(list); ++i) {
        g_mutex_lock(&self->lock);
        const guint id = self->nextId++;
        g_mutex_unlock(&self->lock);
        GstDevice *device = makeDevice(gst_caps_get_structure(list, i), id);
        if (!device)
            continue;
        g_free(lastPath);
        lastPath = g_strdup_printf("/dev/tavrel-fake-camera-%u", id);
        gst_device_provider_device_add(GST_DEVICE_PROVIDER(self), device);
    }
    gst_caps_unref(list);
    return lastPath;
}

gchar *onAddCamera(TavrelFakeCameraProvider *self, const gchar *spec)
{
    return addCameras(self, spec);
}

gboolean onRemoveCamera(TavrelFakeCameraProvider *self, const gchar *name)
{
    GList *devices = gst_device_provider_get_devices(GST_DEVICE_PROVIDER(self));
    GstDevice *match = nullptr;
    for (GList *it = devices; it; it = it->next) {
        gchar *shown = gst_device_get_display_name(GST_DEVICE(it->data));
        if (!match && g_strcmp0(shown, name) == 0)
            match = GST_DEVICE(gst_object_ref(it->data));
        g_free(shown);
    }
    g_list_free_full(devices, gst_object_unref);
    if (!match)
        return FALSE;
    gst_device_provider_device_remove(GST_DEVICE_PROVIDER(self), match);
    gst_object_unref(match);
    return TRUE;
}

gboolean providerStart(GstDeviceProvider *provider)
{
    // Cameras of the environment are there from the start, like cameras
    // plugged in before the program ran: the monitor finds them in the
    // provider's device list. Their bus messages are dropped (the bus
    // flushes meanwhile), or the monitor would count each one twice.
    if (const gchar *specs = g_getenv("TAVREL_FAKE_CAMERAS")) {
        GstBus *bus = gst_device_provider_get_bus(provider);
        gst_bus_set_flushing(bus, TRUE);
        g_free(addCameras(TAVREL_FAKE_CAMERA_PROVIDER(provider), specs));
        gst_bus_set_flushing(bus, FALSE);
        gst_object_unref(bus);
    }
    return TRUE;
}

void providerFinalize(GObject *object)
{
    g_mutex_clear(&TAVREL_FAKE_CAMERA_PROVIDER(object)->lock);
    G_OBJECT_CLASS(tavrel_fake_camera_provider_parent_class)->finalize(object);
}

gboolean pluginInit(GstPlugin *plugin)
{
    return gst_device_provider_register(plugin, "tavrelfakecamera", GST_RANK_PRIMARY, TAVREL_TYPE_FAKE_CAMERA_PROVIDER);
}

} // namespace

static void tavrel_fake_camera_device_class_init(TavrelFakeCameraDeviceClass *klass)
{
    GST_DEVICE_CLASS(klass)->create_element = createCameraElement;
    G_OBJECT_CLASS(klass)->finalize = deviceFinalize;
}

static void tavrel_fake_camera_device_init(TavrelFakeCameraDevice *) {}

static void tavrel_fake_camera_provider_class_init(TavrelFakeCameraProviderClass *klass)
{
    auto *providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
    providerClass->start = providerStart;
    G_OBJECT_CLASS(klass)->finalize = providerFinalize;
    gst_device_provider_class_set_static_metadata(providerClass, "Tavrel fake cameras", "Source/Video",
                                                  "Test cameras made of videotestsrc", "TavrelStream tests");
    g_signal_new_class_handler("add-camera", G_TYPE_FROM_CLASS(klass),
                               GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), G_CALLBACK(onAddCamera), nullptr,
                               nullptr, nullptr, G_TYPE_STRING, 1, G_TYPE_STRING);
    g_signal_new_class_handler("remove-camera", G_TYPE_FROM_CLASS(klass),
                               GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), G_CALLBACK(onRemoveCamera), nullptr,
                               nullptr, nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
}

static void tavrel_fake_camera_provider_init(TavrelFakeCameraProvider *self)
{
    g_mutex_init(&self->lock);
    self->nextId = 0;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tavrelfakecamera, "Fake cameras for TavrelStream tests",
                  pluginInit, "1.0", "LGPL", "TavrelStream tests", "https://localhost/")
