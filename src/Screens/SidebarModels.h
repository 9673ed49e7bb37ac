#pragma once

#include "CodePointOrder.h"
#include "SelectionChatManager.h"

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

// A list of unique keys kept in ascending code-point order (after canonical normalisation;
// each key is normalised once, when it arrives). A new key list is merged into the
// current one, so the view sees the rows that came and went, not a reset: the rows of keys
// that stay keep their delegates.
class SortedKeyList : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    int count() const { return int(m_keys.size()); }
    QStringList keys() const { return m_keys; }
    // Row of `key`, or -1.
    int rowOf(const QString &key) const;

    // `keys` must be sorted ascending by code point (sortedByCodePoint), without duplicates.
    void setKeys(const QStringList &keys);

signals:
    void countChanged();

protected:
    virtual void keysRemoved(const QStringList &) {}
    // After every change of the keys.
    virtual void keysChanged() {}
    // Sets the keys without announcing anything (before the model is shown).
    void initKeys(const QStringList &keys);

    QStringList m_keys;
    QList<CodePointOrder::NormalizedKey> m_order; // m_keys with their composed forms
};

// Titles with one marked active: the sidebar's chat list and the chat area's tab chips.
class SortedTitleList : public SortedKeyList
{
    Q_OBJECT
    // Row of the active title, or -1 (the chip strip scrolls it into view).
    Q_PROPERTY(int activeRow READ activeRow NOTIFY activeRowChanged)

public:
    enum Roles {
        TitleRole = Qt::UserRole, // QString ("title")
        IsActiveRole,             // bool: the title is the active tab ("isActive")
    };
    Q_ENUM(Roles)

    using SortedKeyList::SortedKeyList;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString activeTitle() const { return m_active; }
    void setActiveTitle(const QString &title);
    int activeRow() const { return m_active.isEmpty() ? -1 : rowOf(m_active); }

signals:
    void activeRowChanged();

protected:
    void keysChanged() override { emit activeRowChanged(); }

private:
    QString m_active;
};

// The sidebar's selection list: one row per stored selection chat, ascending by id. Whether a
// row is drawn, and its thumbnail, need the record's image decoded; that happens only for rows
// the view asks for, off the main thread, and the result is kept for the most recently shown
// rows. Until then a row whose other fields qualify is Pending (drawn as an empty frame).
// Its rows are the store's rows, read from it as the view asks; nothing here grows with the
// number of records, only with the rows shown.
class SelectionList : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the home screen's controller")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Roles {
        SelectionChatIDRole = Qt::UserRole, // QString ("selectionChatID")
        StatusRole,                         // Status as int ("status")
        ThumbnailRole,                      // QImage, null until decoded ("thumbnail")
        IsSelectedRole,                     // bool: the selection on view ("isSelected")
    };
    Q_ENUM(Roles)

    enum Status {
        Pending, // the record's fields qualify; its image is being checked
        Listed,  // a SelectionRow is drawn
        Hidden,  // the record does not qualify: nothing is drawn
    };
    Q_ENUM(Status)

    // Thumbnails are scaled down to cover this many pixels (never up).
    static constexpr QSize thumbnailPixels{480, 200};
    // Decoded thumbnails kept at most.
    static constexpr int thumbnailCacheSize = 48;

    explicit SelectionList(SelectionChatManager *store, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int count() const { return m_store ? m_store->count() : 0; }
    // Row of `id`, or -1.
    int rowOf(const QString &id) const { return m_store ? m_store->rowOf(id) : -1; }
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString selectedID() const { return m_selected; }
    void setSelectedID(const QString &id);

    // For tests and benchmarks: how many images have been decoded (started) so far.
    int decodesStarted() const { return m_decodesStarted; }

signals:
    void countChanged();
    // A row's image check finished (tests wait on it).
    void decoded(const QString &id);

private:
    struct Entry {
        quint64 revision = 0; // of the record checked
        size_t imageHash = 0; // of its "image" value
        bool fieldsQualify = false;
        bool imageChecked = false;
        bool imageOk = false;
        bool decoding = false;
        quint64 generation = 0;
        QImage thumbnail;
    };

    void storeReplacing();
    void storeAdding(int row);
    void storeChanged();
    Entry &entryFor(const QString &id) const;
    void startDecode(const QString &id, Entry &entry) const;
    void finishDecode(const QString &id, quint64 generation, bool ok, const QImage &thumbnail);
    void touch(const QString &id) const;
    void notifyRow(const QString &id, const QList<int> &roles = {});
    static Status statusOf(const Entry &entry);

    QPointer<SelectionChatManager> m_store;
    enum class Change { None, Reset, Insert };
    Change m_change = Change::None; // announced to the view, to be ended
    QString m_selected;
    mutable QHash<QString, Entry> m_entries;
    mutable QStringList m_recent; // ids with a thumbnail, least recently shown first
    mutable quint64 m_lastGeneration = 0;
    mutable int m_decodesStarted = 0;
};

// The image scaled down (never up) so that it still covers `pixels`.
QImage coverThumbnail(const QImage &image, QSize pixels);
