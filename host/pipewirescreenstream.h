#pragma once

#include "host/monitorgrabber.h"

#include <QByteArray>
#include <QPoint>
#include <QSize>
#include <QString>

#include <memory>

// The screen picture a compositor hands out through PipeWire: one video
// stream of a node on a connection of its own (the file descriptor the
// desktop portal opened). Asks for shared-memory buffers in B, G, R, X (or
// B, G, R, A) and, where the compositor sends it, the pointer as metadata.
// Keeps the newest picture until it is taken; every older one goes straight
// back to the compositor. A picture the compositor hands out turned (a
// rotated or flipped monitor, which its metadata tells) is given out
// upright, at its upright size. Lives on one thread, which drives it by wait().
class PipeWireScreenStream
{
public:
    enum class State {
        Connecting, // no format agreed yet
        Streaming,  // a format is agreed; pictures come when the screen changes
        Ended,      // the other side went: the node was removed or the connection closed (errorText() says which)
        Failed,     // PipeWire reported an error: errorText() says which
    };
    // What changed since the last wait().
    struct Changes
    {
        bool image = false;   // a new picture waits for takeImage()
        bool pointer = false; // the pointer moved, appeared or went
        bool shape = false;   // pointerShape() holds a new image
        bool resized = false; // a new size, sizePx(): the compositor agreed on one, or the monitor was turned
    };

    PipeWireScreenStream();
    ~PipeWireScreenStream();
    PipeWireScreenStream(const PipeWireScreenStream &) = delete;
    PipeWireScreenStream &operator=(const PipeWireScreenStream &) = delete;

    // Takes the descriptor (closed on failure too) and connects to the node.
    // withPointerMeta: ask for the pointer as metadata. False with errorText().
    bool connect(int pipewireFd, quint32 nodeId, bool withPointerMeta);
    // Dispatches what PipeWire sent; waits up to timeoutNs for anything
    // when nothing is there yet. Returns what changed.
    Changes wait(qint64 timeoutNs);

    State state() const;
    QString errorText() const;
    QSize sizePx() const; // the newest picture's, upright
    // Copies the newest picture upright into `target` (rows of
    // sizePx().width() * 4 bytes, resized to fit) and gives its buffer back.
    // False when none waits.
    bool takeImage(QByteArray *target);

    bool pointerVisible() const;
    QPoint pointerPositionPx() const; // the shape's top-left corner
    const PointerShape &pointerShape() const;

    struct Private; // the PipeWire objects; public for the callbacks that reach it

private:
    std::unique_ptr<Private> d;
};

// The pointer as a compositor describes it in a buffer's cursor metadata
// (struct spa_meta_cursor, with its bitmap after it): what changed, applied
// to the state given. `meta` and `sizeBytes` cover the metadata area.
struct PointerMetaState
{
    bool visible = false;
    QPoint hotSpotPositionPx; // where the pointer points, on the monitor
    PointerShape shape;
};
struct PointerMetaChange
{
    bool moved = false;
    bool shapeChanged = false;
};
PointerMetaChange applyPointerMeta(const void *meta, quint32 sizeBytes, PointerMetaState *state);
