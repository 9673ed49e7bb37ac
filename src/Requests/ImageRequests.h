#pragma once

#include "Session.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QString>

#include <QCoroTask>

// The image of one upload and the three backend calls that carry it. Each request ends once
// its transfer has started or a local failure has been reported; the outcome reaches the caller
// only through the completion, which runs exactly once on the main thread. The image keys are
// never sent.
//
// The requests take what they need from the object when they are called, so the object may be
// dropped while a request is still encoding or running.
class UploadImages
{
public:
    // One single-entry dictionary per image key.
    explicit UploadImages(QList<QHash<QString, QImage>> imageUpload);
    // One single-entry dictionary per entry of `imageUpload`, in its iteration order.
    explicit UploadImages(const QHash<QString, QImage> &imageUpload);

    QList<QHash<QString, QImage>> imageUpload;

    // "POST" to "/api/pelmor/create_selection_chat" with "account-id" added; every image as a
    // file part "file".
    QCoro::Task<> requestSaveSelectionChat(QString accountId, RequestCompletion completion);

    // "post" to "/api/handle_uploads" with "Account-Id" set and "pelmor: yes" added; every image
    // as a file part "file". May sit idle for 300 s and take 360 s as a whole.
    QCoro::Task<> requestNativeImageUpload2(QString accountID, RequestCompletion completion);

    // "POST" to "/api/pelmor/follow_up_on_selection_chat" with "account-id" added; a body of the
    // text parts "selection_response" and "follow_up", then the first image as file part
    // "file". Without an image nothing is sent: (500, {"Error": "Failed to create HTTP body"}).
    QCoro::Task<> requestFollowUpOnSaveSelectionChat(QString accountId, QString selectionResponse,
                                                      QString followUp, RequestCompletion completion);

    // The images in list order: the first entry of each dictionary; empty ones add nothing.
    QList<QImage> images() const;

private:
    static QCoro::Task<> saveSelectionChat(QList<QImage> images, QString accountId,
                                           RequestCompletion completion);
    static QCoro::Task<> nativeImageUpload2(QList<QImage> images, QString accountID,
                                            RequestCompletion completion);
    static QCoro::Task<> followUpOnSaveSelectionChat(QList<QImage> images, QString accountId,
                                                     QString selectionResponse, QString followUp,
                                                     RequestCompletion completion);
};
