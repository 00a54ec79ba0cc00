#include "ui/logo_win.h"

#include <objbase.h>
#include <shlwapi.h>
#include <wincodec.h>

#include "resources/resource_ids.h"

namespace ui {

namespace {

template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// COM for this thread for the duration of one decode; balanced only when it was ours to start.
struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ~ComScope() {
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

  ComScope com;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out()))))
    return std::nullopt;
  ComPtr<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(data)), bytes)))
    return std::nullopt;
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.out())))
    return std::nullopt;
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.out()))) return std::nullopt;

  IWICBitmapSource* source = frame.p;
  ComPtr<IWICBitmapScaler> scaler;
  if (size > 0) {
    if (FAILED(factory->CreateBitmapScaler(scaler.out())) ||
        FAILED(scaler->Initialize(frame.p, size, size, WICBitmapInterpolationModeFant)))
      return std::nullopt;
    source = scaler.p;
  }
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(source, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                   nullptr, 0, WICBitmapPaletteTypeCustom)))
    return std::nullopt;
  UINT w = 0, h = 0;
  if (FAILED(converter->GetSize(&w, &h)) || w == 0 || h == 0 || w > 4096 || h > 4096)
    return std::nullopt;
  RgbaImage image;
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels.resize(static_cast<size_t>(w) * h * 4);
  if (FAILED(converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(image.pixels.size()),
                                   image.pixels.data())))
    return std::nullopt;
  for (size_t i = 0; i < image.pixels.size(); i += 4)
    std::swap(image.pixels[i], image.pixels[i + 2]);  // BGRA -> RGBA
  return image;
}

Bitmap loadLogoMarkBitmap() {
  std::optional<RgbaImage> image = loadLogoMarkImage();
  if (!image) return nullptr;
  return bitmapFromImage(*image);
}

}  // namespace ui
