/*
 * Makes the address token for display and keeps its undoubled text in the copy buffer.
 */
#include "app/application.h"
#include "token/address_token.h"

std::u16string Application::MakeAddressToken(std::uint32_t ipv4, std::uint16_t port) {
    std::u16string token;
    if (!MakeTokenText(ipv4, port, tokenKey.data(), token)) {
        ShowAlert(u"QZ4ハッシュの生成に失敗しました。");
        // A failed token leaves the copy buffer unchanged and returns that instead.
        return copyBuffer;
    }
    copyBuffer = token;
    return DoubleAmpersands(token);
}
