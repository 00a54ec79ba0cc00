/*
 * Turns the logo held in the program's resources into pixels through the Windows Imaging
 * Component. The resource memory is wrapped in a stream, decoded, scaled if asked, converted to
 * 32-bit BGRA and copied out, after which the channels are swapped to RGBA. Each stage draws on
 * the one before it, so the interfaces stay alive until the pixels are copied. A failed stage
 * gives an empty result, which the bitmap variant passes on as an empty handle.
 */
#include "ui/logo_win.h"

#include <objbase.h>
#include <shlwapi.h>
#include <wincodec.h>

#include "resources/resource_ids.h"

namespace ui {

namespace {

// COM for this thread for the duration of one decode; balanced only when it was ours to start.
struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ~ComScope() {
    // S_FALSE (COM already started on this thread) counts as success and needs its own
    // CoUninitialize. A thread already in the other COM mode makes the call fail; the decode still
    // goes on there, and nothing is undone.
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

}  // namespace

std::optional<RgbaImage> loadLogoMarkImage(int size) {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC res =
      FindResourceW(module, MAKEINTRESOURCEW(IDR_LOGO), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (!res) return std::nullopt;
  HGLOBAL loaded = LoadResource(module, res);
  const DWORD bytes = SizeofResource(module, res);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data || bytes == 0) return std::nullopt;

  // Declared ahead of the interface holders so that it is destroyed after them: they must be
  // released before COM is shut down.
  ComScope com;
  UniqueCom<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put()))))
    return std::nullopt;
  UniqueCom<IWICStream> stream;
  if (FAILED(factory.get()->CreateStream(stream.put())) ||
      FAILED(
          stream.get()->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(data)), bytes)))
    return std::nullopt;
  UniqueCom<IWICBitmapDecoder> decoder;
  if (FAILED(factory.get()->CreateDecoderFromStream(stream.get(), nullptr,
                                                    WICDecodeMetadataCacheOnDemand, decoder.put())))
    return std::nullopt;
  UniqueCom<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder.get()->GetFrame(0, frame.put()))) return std::nullopt;

  IWICBitmapSource* source = frame.get();
  UniqueCom<IWICBitmapScaler> scaler;
  if (size > 0) {
    if (FAILED(factory.get()->CreateBitmapScaler(scaler.put())) ||
        FAILED(scaler.get()->Initialize(frame.get(), size, size, WICBitmapInterpolationModeFant)))
      return std::nullopt;
    source = scaler.get();
  }
  UniqueCom<IWICFormatConverter> converter;
  if (FAILED(factory.get()->CreateFormatConverter(converter.put())) ||
      FAILED(converter.get()->Initialize(source, GUID_WICPixelFormat32bppBGRA,
                                         WICBitmapDitherTypeNone, nullptr, 0,
                                         WICBitmapPaletteTypeCustom)))
    return std::nullopt;
  UINT w = 0, h = 0;
  // The limit also keeps the byte counts below within a UINT: 4096 x 4096 x 4 is 67,108,864.
  if (FAILED(converter.get()->GetSize(&w, &h)) || w == 0 || h == 0 || w > 4096 || h > 4096)
    return std::nullopt;
  RgbaImage image;
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels.resize(static_cast<size_t>(w) * h * 4);
  if (FAILED(converter.get()->CopyPixels(nullptr, w * 4, static_cast<UINT>(image.pixels.size()),
                                         image.pixels.data())))
    return std::nullopt;
  for (size_t i = 0; i < image.pixels.size(); i += 4)
    std::swap(image.pixels[i], image.pixels[i + 2]);  // BGRA -> RGBA
  return image;
}

Bitmap loadLogoMarkBitmap() {
  std::optional<RgbaImage> image = loadLogoMarkImage();
  if (!image) return {};
  return bitmapFromImage(*image);
}

}  // namespace ui
