// The query: the account's certificate details and its services, written
// into the StatusLog field by field.
#include <ServiceClient.h>

#include <utility>

#include "Envelope.h"
#include "HttpCallback.h"
#include "OperationHost.h"
#include "foundation/TextConversion.h"

namespace {

using Field = std::pair<const wchar_t*, const char*>;  // label, member

const Field kCertFields[] = {
    {L"登录名", "loginName"},
    {L"证书名称", "certCN"},
    {L"证书开始时间", "certStartTime"},
    {L"证书结束时间", "certEndTime"},
};
const Field kServiceFields[] = {
    {L"项目名称", "prjName"},
    {L"服务名称", "goodName"},
    {L"服务开始时间", "servStartTime"},
    {L"服务结束时间", "servEndTime"},
};
const wchar_t kHeading[] = L"证书信息获取成功,详细信息如下:";
const wchar_t kListHeading[] = L"服务信息列表:";
const wchar_t kSeparator[] = L"----------------------------";

// "label:value"; a member that is missing, or of a kind without a text (an
// element that is no object included), shows an empty value.
std::wstring FieldLine(const Field& field, const Json::Value& object) {
    std::string value;
    if (object.isObject())
        if (const Json::Value* member = object.find(
                field.second, field.second + std::char_traits<char>::length(field.second)))
            value = TextOf(*member);
    const wchar_t* wide = AnsiToWideShared(value.c_str());
    return std::wstring(field.first) + L":" + (wide ? wide : L"");
}

}  // namespace

void OperationHost::QueryCertInfo() {
    if (!BeginOperation(L"获取证书服务信息中,请稍候...")) return;
    RequestSent(MXN_GetCertInfo(SelectedSerial.c_str(), Callback));
}

int OperationHost::ShowCertInfo(const char* answerText) {
    AppendStatusLine(kHeading, Append);
    const std::string answer = answerText ? answerText : "";
    Json::Value root;
    if (ParseAnswerJson(answer, root) && root.isObject()) {
        for (const Field& field : kCertFields) AppendStatusLine(FieldLine(field, root), Append);
        AppendStatusLine(kListHeading, Append);
        // Only an array lists services; any other kind lists none.
        static constexpr char kServices[] = "userServs";
        const Json::Value* services = root.find(kServices, kServices + sizeof kServices - 1);
        if (services && services->isArray()) {
            for (Json::ArrayIndex i = 0; i < services->size(); ++i) {
                if (i != 0) AppendStatusLine(kSeparator, Append);
                for (const Field& field : kServiceFields)
                    AppendStatusLine(FieldLine(field, (*services)[i]), Append);
            }
        }
    }
    EndBusy();
    return 0;
}
